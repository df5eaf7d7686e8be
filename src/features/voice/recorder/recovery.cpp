/*
 * Finishes what interrupted recordings left in a vault's assets folder. One pass sorts the
 * folder's names into raw captures and staging files, skipping what the recorder is still writing;
 * the raw captures are unlinked, then the staging files are taken one at a time. Under the write
 * lock a staging file is cut to its last audio page, looked up in the notes, embedded in a journal
 * if no note refers to it, and only then given its final name. A failure affects that file alone:
 * it is logged and the loop goes on.
 */
#include "features/voice/recorder/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/device_offset.hpp"
#include "features/files/listing.hpp"
#include "features/files/paste/assets.hpp"
#include "features/files/save.hpp"
#include "features/files/trash.hpp"
#include "features/voice/ogg_opus/file_io.hpp"
#include "features/voice/ogg_opus/ogg_page.hpp"
#include "features/voice/recorder/inbox.hpp"
#include "features/voice/recorder/placement.hpp"
#include "features/voice/recorder/recorder_state.hpp"
#include "features/voice/recorder/recording_names.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;
namespace md = markdown;

namespace {

constexpr std::string_view kTarget = "tovel::voice::recovery";
constexpr std::string_view kPrefix = ".tovel-voice-";
constexpr std::uint8_t kEndOfStream = 0x04;

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE2 starts 3 bytes. A stray continuation
    // byte or 0xF8 and above gives 0, and both that and a sequence cut short by the end are
    // rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The staging path of the recording in progress, if the recorder is managed and holds one.
std::optional<fs::path> in_progress(AppHandle& app) {
  auto recorder = app.states().get<VoiceRecorder>();
  return recorder ? recorder->active_staging_path() : std::nullopt;
}

bool same_path(const fs::path& a, const std::optional<fs::path>& b) {
  return b && a.lexically_normal() == b->lexically_normal();
}

fs::path with_pcm(const fs::path& p) {
  fs::path twin = p;
  return twin.replace_extension("pcm");
}

}  // namespace

std::string RecoveryOutcome::debug() const {
  switch (kind) {
    case Kind::Claimed:
      return "Claimed { asset_path: " + debug_text(asset_path) +
             ", filed_in: " + (filed_in ? "Some(" + debug_text(*filed_in) + ")" : std::string("None")) + " }";
    case Kind::Trashed: return "Trashed { staging: " + debug_text(staging) + " }";
    case Kind::Removed: break;
  }
  return "Removed { staging: " + debug_text(staging) + " }";
}

// Only the staging prefix is cut off, not "voice-": ".tovel-voice-20240102-030405.ogg" becomes
// "voice-20240102-030405.ogg", which parse_recording_file_name can split.
std::optional<std::pair<std::string, std::string>> recovery_staging_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(".ogg") || name.size() < kPrefix.size() + 4) return std::nullopt;
  return std::pair{std::string(name), std::string(name.substr(kStagingPrefix.size()))};
}

Result<void> mark_last_page_end_of_stream(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> page(length);
  if (auto r = read_exact_at(fd, offset, page); !r) return r;
  if (page.size() < 27) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidData, "not a page")));
  if (page[5] & kEndOfStream) return {};
  page[5] |= kEndOfStream;
  // Ogg computes the checksum over the page with its four checksum bytes set to zero, so the old
  // value must go first; the new one is then stored low byte first.
  std::fill(page.begin() + 22, page.begin() + 26, 0);
  const std::uint32_t crc = ogg_page_crc({std::span<const std::uint8_t>(page)});
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  std::size_t done = 0;
  // Flag and checksum both lie in the first 27 bytes, so the rest of the page need not be written.
  // pwrite may write less than asked or be interrupted, hence the loop.
  while (done < 27) {
    const ssize_t n = ::pwrite(fd, page.data() + done, 27 - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<bool> repair_ogg_tail(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) return std::unexpected(AppError::io_errno(errno));
  UniqueFd fd(raw);
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return std::unexpected(AppError::io_errno(errno));
  const auto length = static_cast<std::uint64_t>(end);
  std::optional<std::uint32_t> serial;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_audio;
  for (std::uint64_t offset = 0;;) {
    auto page = read_ogg_page_at(fd.get(), offset, length);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page) break;
    if (!serial) serial = (*page)->serial;
    // Opus header pages have granule position 0, so a nonzero one in the first page's stream marks
    // audio. Each match replaces the one before, and the walk ends where no further page is
    // returned.
    if ((*page)->granule != 0 && (*page)->serial == *serial) last_audio = {(*page)->offset, (*page)->length};
    offset = (*page)->end();
  }
  // Nothing has been written up to here, so the caller still has the untouched file to move to the
  // trash.
  if (!last_audio) return false;
  // With the last audio page at 9000 and 400 bytes long, the file is cut to 9400 bytes. The cut
  // comes before the flag: a crash between them leaves the same page last, and a second run finds
  // it again.
  if (::ftruncate(fd.get(), static_cast<off_t>(last_audio->first + last_audio->second)) != 0) {
    return std::unexpected(AppError::io_errno(errno));
  }
  if (auto r = mark_last_page_end_of_stream(fd.get(), last_audio->first, last_audio->second); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Cut and flag must reach the disk before the caller gives the file its final name, after which
  // recovery no longer looks at it.
  if (::fsync(fd.get()) != 0) return std::unexpected(AppError::io_errno(errno));
  return true;
}

Result<bool> notes_reference_asset(const fs::path& root, std::string_view name) {
  const std::string full = "assets/" + std::string(name);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(AppError::io(ec));
    const fs::path& p = it->path();
    if (p.filename().string().starts_with('.')) {
      // Skipping the entry alone would still walk into a hidden folder, so its recursion is
      // switched off as well.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || p.extension() != ".md") continue;
    auto bytes = read_file_if_present(p);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) continue;
    if (!valid_utf8(**bytes)) {
      return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidData,
                                                                "not valid UTF-8: " + p.string())));
    }
    const md::Document doc = md::parse_document(**bytes);
    for (const auto& block : doc.blocks) {
      for (const auto& run : md::parse_inline_runs(block.block.text)) {
        for (const auto& mark : run.marks) {
          // A wikilink may give the bare file name or the path under assets, an ordinary link only
          // the path. Text that merely mentions the name carries no such mark and does not count.
          if ((mark.kind == md::MarkKind::Wikilink && (mark.target == full || mark.target == name)) ||
              (mark.kind == md::MarkKind::Link && mark.href == full)) {
            return true;
          }
        }
      }
    }
  }
  return false;
}

std::vector<RecoveryOutcome> recover_interrupted_recordings(AppHandle& app, std::string_view vault_id) {
  std::vector<RecoveryOutcome> outcomes;
  auto ctx = files::files_context(app);
  // Context, root and assets folder are resolved in a chain, so the first failure reaches the one
  // warning below before anything in the assets folder is changed.
  Result<fs::path> root = ctx ? files::resolve_writable_vault_root(*ctx, vault_id)
                              : Result<fs::path>(std::unexpected(std::move(ctx.error())));
  Result<fs::path> assets = root ? resolve_vault_path(*root, "assets") : Result<fs::path>(std::unexpected(root.error()));
  if (!assets) {
    log::warn(kTarget, "recording recovery did not run", {{"error", assets.error().message()}});
    return outcomes;
  }
  const auto recording = in_progress(app);
  std::vector<std::string> raw_files, staging_files;
  std::error_code ec;
  for (fs::directory_iterator it(*assets, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // The recorder may own two files, the staging file and its ".pcm" twin; both are left alone.
    if (same_path(p, recording) || (recording && same_path(p, with_pcm(*recording)))) continue;
    const std::string name = p.filename().string();
    if (!valid_utf8(name)) continue;
    if (is_raw_capture_name(name)) {
      raw_files.push_back(name);
    } else if (!inbox_staging_id(name) && recovery_staging_name(name)) {
      // Only names that recovery_staging_name accepts get in here, which the dereference further
      // down relies on.
      staging_files.push_back(name);
    }
  }
  std::sort(raw_files.begin(), raw_files.end());
  std::sort(staging_files.begin(), staging_files.end());

  for (const auto& name : raw_files) {
    auto path = resolve_vault_path(*root, "assets/" + name);
    Result<void> removed = path ? Result<void>() : Result<void>(std::unexpected(path.error()));
    if (removed && ::unlink(path->c_str()) != 0) removed = std::unexpected(AppError::io_errno(errno));
    if (removed) {
      outcomes.push_back(RecoveryOutcome{RecoveryOutcome::Kind::Removed, {}, std::nullopt, name});
    } else {
      log::warn(kTarget, "a raw capture file stays", {{"error", removed.error().message()}, {"staging", name}});
    }
  }

  auto recorder = app.states().get<VoiceRecorder>();
  auto offset = app.states().get<files::DeviceOffset>();
  for (const auto& name : staging_files) {
    // A lambda, so that each early return gives up one file only; the guard taken inside is
    // released on the way out.
    auto recover = [&]() -> Result<RecoveryOutcome> {
      auto path = resolve_vault_path(*root, "assets/" + name);
      if (!path) return std::unexpected(std::move(path.error()));
      // A recording opened while the folder was read must not be taken from the recorder.
      if (same_path(*path, in_progress(app))) return std::unexpected(AppError::recording_in_progress());
      std::optional<JournalUpdate> placed;
      Result<RecoveryOutcome> outcome = std::unexpected(AppError::no_recording());
      {
        // Held from the repair to the final name, so writers that take the same lock cannot change
        // a note between the search and the embed.
        auto guard = ctx->write_lock->lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto repaired = repair_ogg_tail(*path);
        if (!repaired) return std::unexpected(std::move(repaired.error()));
        if (!*repaired) {
          if (auto trashed = files::move_to_trash(*path); !trashed) return std::unexpected(std::move(trashed.error()));
          return RecoveryOutcome{RecoveryOutcome::Kind::Trashed, {}, std::nullopt, name};
        }
        // ".tovel-voice-20240102-030405-2.ogg" gives the stem "voice-20240102-030405" and 2, so
        // the search for a free name starts at the number the recording had.
        const auto [stem, first] = parse_recording_file_name(recovery_staging_name(name)->second);
        auto dir = ensure_assets_dir(*root);
        if (!dir) return std::unexpected(std::move(dir.error()));
        std::optional<std::pair<std::string, std::uint32_t>> candidate;
        // Names are tried upwards from that number to 9999; a first number above 9999 tries none
        // and ends in the error below.
        for (std::uint32_t n = first; n <= 9999 && !candidate; ++n) {
          const std::string file = files::format_numbered_name(stem, n, "ogg");
          struct stat st {};
          if (::stat((*dir / file).c_str(), &st) != 0) candidate = {file, n};
        }
        if (!candidate) return std::unexpected(AppError::invalid_path("too many name collisions for " + stem + ".ogg"));
        std::optional<std::string> filed_in;
        // An earlier run may have placed the embed and stopped before the rename. Finding the name
        // here keeps the recording from being filed twice.
        auto referenced = notes_reference_asset(*root, candidate->first);
        if (!referenced) {
          // One unreadable note must not hide the recording at every activation: file it again.
          log::warn(kTarget, "the notes could not be searched for a recovered recording; it is filed in the journal",
                    {{"error", referenced.error().message()}, {"staging", name}});
        }
        if (!referenced || !*referenced) {
          const auto now = recorder ? recorder->now() : std::chrono::system_clock::now();
          const std::string day = day_at_offset(now, offset ? offset->current() : std::nullopt);
          auto embed = place_journal_embed(*ctx, vault_id, day, "assets/" + candidate->first);
          if (!embed) return std::unexpected(std::move(embed.error()));
          filed_in = embed->rel_path;
          placed = std::move(*embed);
        }
        // Naming comes last: after a crash before it, the file still has its staging name and the
        // next run picks it up.
        auto final_path = paste::pick_free_asset_name(*root, *path, stem, "ogg", candidate->second);
        outcome = final_path ? Result<RecoveryOutcome>(RecoveryOutcome{RecoveryOutcome::Kind::Claimed, *final_path,
                                                                       filed_in, {}})
                             : Result<RecoveryOutcome>(std::unexpected(std::move(final_path.error())));
      }
      // Called once the block has released the write lock, and also when the naming failed,
      // because the embed was placed by then.
      if (placed) files::finish_save(*ctx, vault_id, *root, placed->rel_path, placed->content);
      return outcome;
    };
    // A recording in progress is passed over without a warning, since the recorder still holds it.
    auto outcome = recover();
    if (outcome) {
      outcomes.push_back(std::move(*outcome));
    } else if (!outcome.error().is(AppError::Variant::RecordingInProgress)) {
      log::warn(kTarget, "a recording was not recovered", {{"error", outcome.error().message()}, {"staging", name}});
    }
  }
  for (const auto& o : outcomes) log::info(kTarget, "recovered an interrupted recording", {{"outcome", o.debug()}});
  return outcomes;
}

}  // namespace tovel::voice
