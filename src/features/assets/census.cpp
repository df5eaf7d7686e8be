/*
 * Decides which asset files below the vault's assets folder are mentioned by some note.
 * census_vault_assets walks the folder, groups files by name, builds one ReferenceKeySet for the
 * names and runs notes through it until no name is open; asset_is_referenced asks the same for a
 * single name. A note is tested in two stages: an index of four-byte pieces picks candidates, then
 * note_references confirms them in full, so the index may let too much through but must not miss a
 * real reference. Files that cannot be judged are logged and left out, and an unreadable note
 * fails the call.
 */
#include "features/assets/census.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "components/markdown/embed.hpp"
#include "components/unicode/unicode.hpp"
#include "features/files/listing.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::assets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" followed by two hexadecimal digits replaced by the byte they denote; other "%" stay.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass only, as the output is not read again: "%2541" becomes "%41", not "A".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The sidecar rule: the stem and "." followed by a run of ASCII letters and digits that makes an
// audio extension.
bool names_recording_of(std::string_view text, std::string_view stem) {
  const std::string dotted = std::string(stem) + ".";
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const auto end = escape_tolerant_match(text, pos, dotted);
    if (!end) continue;
    std::size_t run = *end;
    while (run < text.size() && is_ascii_alnum(text[run])) ++run;
    if (run == *end) continue;
    // The whole run is taken as the extension: "talk.mp3)" tests "talk.mp3", while "talk.mp3x"
    // tests "talk.mp3x". The plain stem is put in front, so escapes in the text cannot disturb the
    // check.
    if (has_audio_extension(dotted + std::string(text.substr(*end, run - *end)))) return true;
  }
  return false;
}

AppError read_failure(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

// One note's bytes: the path guard, then the whole file; a note gone since the listing fails too.
Result<std::string> read_note(const fs::path& root, std::string_view rel_path) {
  auto abs = resolve_vault_path(root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_file_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The absent file is reported as ENOENT and not as empty text, because empty text would count as
  // a note without references.
  if (!*bytes) return std::unexpected(read_failure(ENOENT, *abs));
  return std::move(**bytes);
}

}  // namespace

AssetReferenceKey asset_reference_key(std::string_view name) {
  AssetReferenceKey key;
  key.name = std::string(name);
  key.normalised_name = unicode::to_nfc(name);
  // A transcript can also be referenced through its recording, so for a transcript "talk.vtt" the
  // stem "talk" is kept too. Other names have no stem, and note_references then stops after the
  // name tests.
  if (markdown::embed_target_extension(name, markdown::TRANSCRIPT_EXTENSIONS)) {
    key.stem = std::string(name.substr(0, name.rfind('.')));
    key.normalised_stem = unicode::to_nfc(*key.stem);
  }
  return key;
}

PreparedNoteText prepare_note_text_for_reference(std::string raw) {
  PreparedNoteText text;
  // The order matters: unescaping comes before the UTF-8 repair, because a letter written as
  // "%C3%A9" is valid UTF-8 only once both bytes are restored, and `raw` is moved away last.
  text.raw_unescaped = unescape(raw);
  text.decoded = unicode::to_nfc(utf8_lossy(text.raw_unescaped));
  // A second round for names_recording_of, which accepts escapes in `decoded`: a note's "%2520" is
  // "%20" in `decoded` and a space here. Without a "%" there is nothing to undo.
  text.decoded_unescaped =
      text.decoded.find('%') == std::string::npos ? text.decoded : unescape(text.decoded);
  text.raw = std::move(raw);
  return text;
}

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

PreparedNoteText ascii_folded(const PreparedNoteText& text) {
  return PreparedNoteText{ascii_folded(text.raw), ascii_folded(text.decoded), ascii_folded(text.raw_unescaped),
                          ascii_folded(text.decoded_unescaped)};
}

// Returns the position after a match that starts exactly at `pos`. A pattern byte may stand in the
// text as itself or as an escape: "a b" against "a%20b" from 0 gives 5. The literal byte is tried
// first, so a "%" in the pattern also matches a plain "%".
std::optional<std::size_t> escape_tolerant_match(std::string_view text, std::size_t pos, std::string_view pattern) {
  for (const char want : pattern) {
    if (pos < text.size() && text[pos] == want) {
      ++pos;
      continue;
    }
    if (pos + 2 < text.size() + 0 && text[pos] == '%') {
      const int hi = hex_value(text[pos + 1]);
      const int lo = hex_value(text[pos + 2]);
      if (hi >= 0 && lo >= 0 && static_cast<char>(hi * 16 + lo) == want) {
        pos += 3;
        continue;
      }
    }
    return std::nullopt;
  }
  return pos;
}

bool note_references(const PreparedNoteText& note, const AssetReferenceKey& key) {
  if (!key.name.empty()) {
    for (std::size_t pos = 0; pos < note.raw.size(); ++pos) {
      if (escape_tolerant_match(note.raw, pos, key.name)) return true;
    }
  }
  // `decoded` already has its escapes undone and is in NFC, so a plain search finds a name whose
  // accents are composed differently in the note and on disk.
  if (!key.normalised_name.empty() && note.decoded.find(key.normalised_name) != std::string::npos) return true;
  if (!key.stem) return false;
  return names_recording_of(note.raw, *key.stem) || names_recording_of(note.decoded, *key.normalised_stem);
}

// The pieces a real reference must contain. An escape-tolerant match of a pattern without "%" lines
// up with the unescaped text after at most its first two bytes (only the start can fall inside an
// escape), so the pattern less those two bytes appears in the unescaped text. A key whose name or
// stem holds "%" has no such piece and is always tested in full.
struct ReferenceKeySet::Impl {
  enum Field : std::uint8_t { RawUnescaped, Decoded, DecodedUnescaped };
  struct Anchor {
    std::string text;
    std::size_t key;
    Field field;
    std::size_t window = 0;  // where in the text the indexed four bytes are
  };
  static constexpr std::size_t kGram = 4;
  static constexpr std::size_t kBloomBits = 1u << 16;

  std::vector<AssetReferenceKey> keys;
  std::vector<std::size_t> always;  // keys tested in full on every note
  std::vector<Anchor> short_anchors;
  std::vector<Anchor> anchors;
  std::array<std::unordered_map<std::uint32_t, std::vector<std::size_t>>, 3> by_gram;
  std::array<std::vector<std::uint64_t>, 3> bloom;

  // memcpy reads four bytes at any alignment. The number depends on the machine's byte order,
  // which does no harm because index and scan both use this function.
  static std::uint32_t gram_at(const char* p) {
    std::uint32_t g = 0;
    std::memcpy(&g, p, sizeof g);
    return g;
  }
  // The multiplication wraps at 32 bits and the shift keeps the top 16, so a slot is always below
  // 65536, the number of bloom bits.
  static std::size_t bloom_slot(std::uint32_t gram) { return (gram * 2654435761u) >> 16; }

  void add_anchor(std::string_view pattern, std::size_t drop, std::size_t key, Field field) {
    // The cap on `drop` keeps substr from throwing on a one-byte pattern. "a.png" less two bytes
    // is "png", too short for a gram, so it goes to the plain-search list. An empty rest is found
    // in any text and so makes its key a candidate for each note.
    Anchor anchor{std::string(pattern.substr(std::min(drop, pattern.size()))), key, field};
    if (anchor.text.size() < kGram) {
      short_anchors.push_back(std::move(anchor));
      return;
    }
    // Index the four bytes least likely to recur: not shared with other names (many names start
    // alike, "Pasted image …"), and rather digits and punctuation than the lower-case letters and
    // spaces of prose.
    std::size_t best_score = SIZE_MAX;
    for (std::size_t at = 0; at + kGram <= anchor.text.size(); ++at) {
      const std::uint32_t g = gram_at(anchor.text.data() + at);
      const auto used = by_gram[field].find(g);
      // One earlier anchor with the same gram costs 8, more than the 4 that prose bytes can add,
      // so rarity among names comes first. For "b2-plan.png" in an empty table, "b2-p" and "2-pl"
      // both score 2, and the earlier one is kept.
      std::size_t score = (used == by_gram[field].end() ? 0 : used->second.size()) * 8;
      for (std::size_t i = at; i < at + kGram; ++i) {
        const char c = anchor.text[i];
        if ((c >= 'a' && c <= 'z') || c == ' ') score += 1;
      }
      if (score < best_score) {
        best_score = score;
        anchor.window = at;
      }
    }
    const std::uint32_t gram = gram_at(anchor.text.data() + anchor.window);
    bloom[field][bloom_slot(gram) / 64] |= std::uint64_t{1} << (bloom_slot(gram) % 64);
    by_gram[field][gram].push_back(anchors.size());
    anchors.push_back(std::move(anchor));
  }

  void build() {
    for (auto& b : bloom) b.assign(kBloomBits / 64, 0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const AssetReferenceKey& key = keys[i];
      const bool has_percent = key.name.find('%') != std::string::npos ||
                               (key.stem && (key.stem->find('%') != std::string::npos ||
                                             key.normalised_stem->find('%') != std::string::npos));
      if (has_percent) {
        always.push_back(i);
        continue;
      }
      // Each anchor is looked up in the text form that its test in note_references needs. Two
      // bytes are dropped only where that test tolerates escapes; the normalised name, searched
      // plainly in `decoded`, keeps its full length.
      if (!key.name.empty()) add_anchor(key.name, 2, i, RawUnescaped);
      if (!key.normalised_name.empty()) add_anchor(key.normalised_name, 0, i, Decoded);
      if (key.stem) {
        add_anchor(*key.stem + ".", 2, i, RawUnescaped);
        add_anchor(*key.normalised_stem + ".", 2, i, DecodedUnescaped);
      }
    }
  }

  void scan(std::string_view text, Field field, std::vector<char>& candidate, const std::vector<bool>* skip) const {
    const auto wanted = [&](std::size_t key) { return !candidate[key] && !(skip && (*skip)[key]); };
    for (const Anchor& anchor : short_anchors) {
      if (anchor.field == field && wanted(anchor.key) && text.find(anchor.text) != std::string_view::npos) {
        candidate[anchor.key] = 1;
      }
    }
    // Short anchors are done by now. The size test also guards `last`, which would wrap for a text
    // of under four bytes.
    if (by_gram[field].empty() || text.size() < kGram) return;
    const auto& bits = bloom[field];
    const auto& table = by_gram[field];
    const char* data = text.data();
    const std::size_t last = text.size() - kGram;
    for (std::size_t pos = 0; pos <= last; ++pos) {
      const std::uint32_t gram = gram_at(data + pos);
      const std::size_t slot = bloom_slot(gram);
      // A clear bit proves that no anchor uses this gram, which spares the table lookup; a set bit
      // proves nothing, as grams can share a slot.
      if (!(bits[slot / 64] >> (slot % 64) & 1)) continue;
      const auto found = table.find(gram);
      if (found == table.end()) continue;
      for (const std::size_t index : found->second) {
        const Anchor& anchor = anchors[index];
        if (!wanted(anchor.key) || anchor.window > pos) continue;
        // The gram sits `window` bytes into the anchor, so a hit at 10 with window 3 means the
        // anchor starts at 7. The tests before and after this line keep the comparison inside the
        // text.
        const std::size_t start = pos - anchor.window;
        if (anchor.text.size() > text.size() - start) continue;
        if (std::memcmp(data + start, anchor.text.data(), anchor.text.size()) == 0) candidate[anchor.key] = 1;
      }
    }
  }
};

ReferenceKeySet::ReferenceKeySet(std::vector<AssetReferenceKey> keys) : impl_(std::make_unique<Impl>()) {
  impl_->keys = std::move(keys);
  impl_->build();
}
ReferenceKeySet::~ReferenceKeySet() = default;
ReferenceKeySet::ReferenceKeySet(ReferenceKeySet&&) noexcept = default;
ReferenceKeySet& ReferenceKeySet::operator=(ReferenceKeySet&&) noexcept = default;

std::size_t ReferenceKeySet::size() const { return impl_->keys.size(); }
const AssetReferenceKey& ReferenceKeySet::key(std::size_t index) const { return impl_->keys[index]; }

std::vector<std::size_t> ReferenceKeySet::referenced_by(const PreparedNoteText& note,
                                                        const std::vector<bool>* skip) const {
  // One flag per key, so several matching anchors of a key yield one entry. `skip`, when given,
  // needs an element for each key.
  std::vector<char> candidate(impl_->keys.size(), 0);
  for (const std::size_t key : impl_->always) {
    if (!(skip && (*skip)[key])) candidate[key] = 1;
  }
  impl_->scan(note.raw_unescaped, Impl::RawUnescaped, candidate, skip);
  impl_->scan(note.decoded, Impl::Decoded, candidate, skip);
  impl_->scan(note.decoded_unescaped, Impl::DecodedUnescaped, candidate, skip);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    if (candidate[i] && note_references(note, impl_->keys[i])) out.push_back(i);
  }
  return out;
}

bool has_audio_extension(std::string_view path) {
  return markdown::embed_target_extension(path, markdown::AUDIO_EXTENSIONS);
}

std::optional<std::string> transcript_sidecar_name(std::string_view rel_path) {
  if (!has_audio_extension(rel_path)) return std::nullopt;
  return std::string(rel_path.substr(0, rel_path.rfind('.'))) + ".vtt";
}

Result<bool> asset_is_referenced(const fs::path& root, std::string_view name) {
  const ReferenceKeySet keys({asset_reference_key(name)});
  auto notes = files::list_vault_notes(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  for (const auto& note : *notes) {
    auto bytes = read_note(root, note.rel_path);
    // An unread note might hold the reference, so the answer is an error and not false.
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!keys.referenced_by(prepare_note_text_for_reference(std::move(*bytes))).empty()) return true;
  }
  return false;
}

namespace {

// Every usable asset file below the folder, in walk order.
Result<std::vector<AssetCensusEntry>> walk_assets(const fs::path& root, const fs::path& folder) {
  std::vector<AssetCensusEntry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (name.starts_with('.')) {
      // Keeps the walk out of a hidden folder; for a hidden file only the skip matters.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log::warn(kTarget, "asset size is unreadable; treating it as referenced",
                {{"path", vault_path_label(path, root)}, {"error", IoError::from_errno(errno).message}});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // folders are walked into, links neither listed nor followed
    if (!is_valid_utf8(name)) {
      log::warn(kTarget, "asset name is not valid UTF-8; treating it as referenced",
                {{"path", vault_path_label(path, root)}});
      continue;
    }
    if (name.find('%') != std::string::npos) {
      log::warn(kTarget, "asset name contains '%'; treating it as referenced", {{"path", vault_path_label(path, root)}});
      continue;
    }
    auto rel = vault_rel_path_string(path, root);
    if (!rel) {
      log::warn(kTarget, "asset path is not representable; treating it as referenced",
                {{"path", vault_path_label(path, root)}});
      continue;
    }
    out.push_back(AssetCensusEntry{std::move(*rel), name, static_cast<std::uint64_t>(st.st_size), false});
  }
  // An iteration error ends the loop early, so it is checked here; otherwise a partial list would
  // pass for a full one.
  if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  return out;
}

}  // namespace

Result<std::vector<AssetCensusEntry>> census_vault_assets(const fs::path& root) {
  auto folder = resolve_vault_path(root, kAssetsFolder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<AssetCensusEntry> found;
  struct stat st {};
  if (::stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto walked = walk_assets(root, *folder);
    if (!walked) return std::unexpected(std::move(walked.error()));
    found = std::move(*walked);
  }

  // One verdict per file name, whatever folder the files are in.
  std::map<std::string, std::vector<std::size_t>> groups;
  // The files a/pic.png and b/pic.png share the group "pic.png", so one mention marks both.
  for (std::size_t i = 0; i < found.size(); ++i) groups[found[i].name].push_back(i);
  std::vector<AssetReferenceKey> keys;
  std::vector<const std::vector<std::size_t>*> members;
  // keys and members are filled in the same order, so a key's index in key_set is also its group.
  // The pointers stay valid because `groups` is not changed afterwards.
  for (const auto& [name, entries] : groups) {
    keys.push_back(asset_reference_key(name));
    members.push_back(&entries);
  }
  const ReferenceKeySet key_set(std::move(keys));
  std::vector<bool> referenced(key_set.size(), false);
  std::size_t open = key_set.size();

  auto notes = files::list_vault_notes(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  for (const auto& note : *notes) {
    if (open == 0) break;
    auto bytes = read_note(root, note.rel_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Passing `referenced` leaves out groups already settled, so `open` drops once per group and
    // reaches 0 exactly when each has a reference.
    for (const std::size_t group : key_set.referenced_by(prepare_note_text_for_reference(std::move(*bytes)), &referenced)) {
      referenced[group] = true;
      --open;
    }
  }
  for (std::size_t group = 0; group < members.size(); ++group) {
    for (const std::size_t entry : *members[group]) found[entry].referenced = referenced[group];
  }
  // The walk has no specified order; sorting by path makes the result repeatable.
  std::sort(found.begin(), found.end(),
            [](const AssetCensusEntry& a, const AssetCensusEntry& b) { return a.rel_path < b.rel_path; });
  return found;
}

}  // namespace tovel::assets
