#pragma once
// Which files under a vault's "assets" folder the notes still use. A note uses an asset when its
// text names the asset's file name anywhere (a link, an embed or plain prose); notes are not parsed.
// The comparison tolerates percent-escapes and Unicode normalisation, and a transcript (".vtt")
// counts as used while a note names a recording of the same stem. Both operations read the notes
// from disk on every call and keep nothing between calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::assets {

inline constexpr std::string_view kAssetsFolder = "assets";

struct AssetCensusEntry {
  std::string rel_path;  // "/" separators
  std::string name;      // the file name: valid UTF-8, never containing "%"
  std::uint64_t size = 0;
  bool referenced = false;
  friend bool operator==(const AssetCensusEntry&, const AssetCensusEntry&) = default;
};

// What a note's text is searched for, for one asset file name.
struct AssetReferenceKey {
  std::string name;
  std::string normalised_name;  // NFC
  // Only for a ".vtt" name (ASCII case-insensitive): the name up to its last ".".
  std::optional<std::string> stem;
  std::optional<std::string> normalised_stem;
};
AssetReferenceKey asset_reference_key(std::string_view name);

// A note's text as the reference test reads it, made once per note read.
struct PreparedNoteText {
  std::string raw;      // the bytes as read
  std::string decoded;  // every valid "%XX" replaced by its byte, read as UTF-8 (lossy), then NFC
  // Searched only to rule keys out quickly: the raw bytes and the decoded text with their escapes
  // replaced as above (no UTF-8 repair, no normalisation).
  std::string raw_unescaped;
  std::string decoded_unescaped;
};
PreparedNoteText prepare_note_text_for_reference(std::string raw);
// The same text with ASCII letters lower-cased in every part (for a match that ignores case).
PreparedNoteText ascii_folded(const PreparedNoteText& text);
std::string ascii_folded(std::string_view text);

// The end of a match of `pattern` at `pos`, each pattern byte given either as itself or as "%"
// and two hexadecimal digits denoting it; nothing when it does not match there.
std::optional<std::size_t> escape_tolerant_match(std::string_view text, std::size_t pos, std::string_view pattern);

// Whether the note's text references the key's name (the exact rule, one key).
bool note_references(const PreparedNoteText& note, const AssetReferenceKey& key);

// Many keys tested against one note at a time. A cheap scan for a piece that every real reference
// must contain narrows the keys down; the exact rule runs on those only, so a census costs about the
// size of the notes rather than the notes times the names.
class ReferenceKeySet {
 public:
  explicit ReferenceKeySet(std::vector<AssetReferenceKey> keys);
  ~ReferenceKeySet();
  ReferenceKeySet(ReferenceKeySet&&) noexcept;
  ReferenceKeySet& operator=(ReferenceKeySet&&) noexcept;

  std::size_t size() const;
  const AssetReferenceKey& key(std::size_t index) const;
  // The indexes, ascending, of the keys the note references, leaving out those marked in `skip`
  // (when given, one flag per key).
  std::vector<std::size_t> referenced_by(const PreparedNoteText& note, const std::vector<bool>* skip = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the extension of the path's last component is a recording's ("ogg", "opus", "oga",
// "mp3", "m4a", "wav", "flac", "aac"; ASCII case-insensitive).
bool has_audio_extension(std::string_view path);

// The transcript beside a recording: the path with everything from its last "." replaced by
// ".vtt" (assets/voice/talk.OGG gives assets/voice/talk.vtt); nothing for any other path.
std::optional<std::string> transcript_sidecar_name(std::string_view rel_path);

// Whether some note of the vault references the name; stops at the first that does. A note that
// cannot be resolved or read fails it.
Result<bool> asset_is_referenced(const std::filesystem::path& root, std::string_view name);

// Every asset under "assets" (hidden entries, symbolic links and names that cannot be judged left
// out, each with a warning) with its referenced flag, sorted by path in byte order.
Result<std::vector<AssetCensusEntry>> census_vault_assets(const std::filesystem::path& root);

}  // namespace tovel::assets
