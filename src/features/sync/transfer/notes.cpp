/*
 * Lists the notes of a folder tree and copies them one at a time into a staging folder, holding
 * each whole in memory before it is written. The walk is finished and sorted before the first
 * copy, so progress has a total and the order is repeatable. Export and import share the copy
 * loop; the mode decides the size cap and whether an irregular note ends the copy or is reported
 * as skipped. Notes are not flushed one by one, so sync_staging_tree has to run after the copy and
 * before the tree is moved into place.
 */
#include "features/sync/transfer/notes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "features/sync/transfer/preflight/preflight.hpp"
#include "features/sync/transfer/slot.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::sync::transfer::notes";

AppError io_at(int errno_value, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(errno_value), path));
}

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string join_rel(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// What a note read gave: its bytes, or why it is not copied.
enum class ReadOutcome : std::uint8_t { Read, Irregular, Oversized };

Result<ReadOutcome> read_note(const fs::path& path, NoteCopyMode mode, std::string& bytes) {
  // No link is followed at the last component and a FIFO never blocks the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, which also catches a note turned
    // into a link after it was listed.
    if (errno == ELOOP) return ReadOutcome::Irregular;
    return std::unexpected(io_at(errno, path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_at(errno, path));
  // Checked on the open descriptor, so the answer holds for the very file being read even if the
  // path has changed since the listing.
  if (!S_ISREG(st.st_mode)) return ReadOutcome::Irregular;
  // The import cap is one byte over the limit, 33,554,433, so a note of exactly 33,554,432 bytes
  // passes and a larger one is recognised without being read to its end.
  const std::uint64_t cap =
      mode == NoteCopyMode::Import ? kImportNoteLimitBytes + 1 : std::numeric_limits<std::uint64_t>::max();
  bytes.clear();
  // The spare byte leaves room for the read that reports the end: a 100-byte note gets 101 bytes
  // and needs no growth. The size is only a first guess, since the file may grow meanwhile.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) + 1, cap)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, cap)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (mode == NoteCopyMode::Import && filled > kImportNoteLimitBytes) return ReadOutcome::Oversized;
  return ReadOutcome::Read;
}

// The folders of the staging tree made so far, by relative path.
class StagingFolders {
 public:
  explicit StagingFolders(fs::path staging) : staging_(std::move(staging)) {}

  // For "a/b/c.md" the folder is "a/b": the loop makes "a", then "a/b", and later notes in either
  // return early. A folder that already exists counts as made.
  Result<void> ensure_parent(std::string_view rel_path) {
    const auto slash = rel_path.rfind('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view dir = rel_path.substr(0, slash);
    if (made_.contains(dir)) return {};
    // Each missing ancestor once, outermost first.
    for (std::size_t at = 0;;) {
      const auto next = dir.find('/', at);
      const std::string_view part = dir.substr(0, next);
      if (!made_.contains(part)) {
        const fs::path folder = staging_ / std::string(part);
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_at(errno, folder));
        made_.emplace(part);
      }
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
    return {};
  }

 private:
  fs::path staging_;
  std::set<std::string, std::less<>> made_;
};

}  // namespace

Result<std::vector<TransferNote>> list_transfer_notes(const fs::path& root) {
  std::vector<TransferNote> notes;
  std::vector<std::pair<fs::path, std::string>> pending{{root, std::string()}};
  while (!pending.empty()) {
    // Last in, first out: an explicit stack keeps deep trees off the call stack, and the sort at
    // the end makes the visiting order irrelevant.
    auto [dir_path, dir_rel] = std::move(pending.back());
    pending.pop_back();
    const bool is_root = dir_rel.empty();
    DirHandle dir(::opendir(dir_path.c_str()));
    if (!dir) {
      if (is_root) return std::unexpected(io_at(errno, dir_path));
      log::warn(kTarget, "a folder of the vault could not be read; its notes are not transferred",
                {{"path", utf8_lossy(dir_rel)}, {"error", IoError::from_errno(errno).message}});
      continue;
    }
    const int dfd = ::dirfd(dir.get());
    for (;;) {
      // A null from readdir means either the end or an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0 && is_root) return std::unexpected(io_at(errno, dir_path));
        break;
      }
      const std::string_view name = ent->d_name;
      if (name.starts_with('.')) continue;  // hidden entries, scratch files, "." and ".."
      unsigned char type = ent->d_type;
      // Some filesystems leave the type unset. Whatever is neither folder nor regular file is
      // labelled a link, which is enough because the code below only asks for DT_DIR and DT_REG.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        pending.emplace_back(dir_path / std::string(name), join_rel(dir_rel, name));
        continue;
      }
      auto rel = note_rel_path_of(dir_path / std::string(name), root);
      if (!rel) continue;
      notes.push_back(TransferNote{std::move(*rel), type == DT_REG});
    }
  }
  // Whole paths are compared, not folder by folder: "a-b.md" comes before "a/x.md" because '-' is
  // below '/'.
  std::sort(notes.begin(), notes.end(),
            [](const TransferNote& a, const TransferNote& b) { return a.rel_path < b.rel_path; });
  return notes;
}

// On an error or a cancel, the notes already written stay in staging, and removing them is left to
// the caller.
Result<std::vector<SkippedFile>> copy_vault_notes(const fs::path& root, const fs::path& staging, NoteCopyMode mode,
                                                  std::string_view operation, const NoteCopyObserver& observer) {
  auto notes = list_transfer_notes(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  std::vector<SkippedFile> skipped;
  StagingFolders folders(staging);
  std::string bytes;
  const std::size_t total = notes->size();
  for (std::size_t at = 0; at < total; ++at) {
    // With 130 notes this runs at 0, 64 and 128, and the call after the loop reports 130 of 130.
    // Without notes there is no cancel check, only progress 0 of 0.
    if (at % kNoteBatch == 0) {
      if (observer.before_batch) observer.before_batch(at / kNoteBatch);
      if (transfer_cancel_requested(operation)) return std::unexpected(AppError::transfer_cancelled());
      if (observer.progress) observer.progress(at, total);
    }
    const TransferNote& note = (*notes)[at];
    Result<ReadOutcome> read = note.regular ? read_note(root / note.rel_path, mode, bytes) : ReadOutcome::Irregular;
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == ReadOutcome::Irregular) {
      if (mode == NoteCopyMode::Export) {
        return std::unexpected(AppError::export_has_irregular_file(err::ExportHasIrregularFile{note.rel_path}));
      }
      skipped.push_back(SkippedFile{note.rel_path, SkipReason::Irregular});
      continue;
    }
    if (*read == ReadOutcome::Oversized) {
      skipped.push_back(SkippedFile{note.rel_path, SkipReason::Oversized});
      continue;
    }
    if (auto made = folders.ensure_parent(note.rel_path); !made) return std::unexpected(std::move(made.error()));
    if (auto written = write_new_file(staging / note.rel_path, bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (observer.progress) observer.progress(total, total);
  return skipped;
}

Result<void> sync_staging_tree(const fs::path& staging) {
  UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_at(errno, staging));
  // syncfs flushes the whole filesystem that holds the folder, which takes the place of an fsync
  // for each note and folder.
  if (::syncfs(fd.get()) != 0) return std::unexpected(io_at(errno, staging));
  return {};
}

}  // namespace tovel::sync
