#pragma once
// Writing a file whole: a temporary ".tovel-write-XXXXXX" file in the same
// folder, fsync, rename into place, fsync of the folder. Whatever fails, the
// old contents stay in place and no temporary file is left behind. The writer
// holds an exclusive flock on its temporary file until the rename, so the
// sweep below can tell a live writer's file from one a killed process left.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {

// Seams for failures a test cannot make the disk produce on demand (a full
// disk, a filesystem without the no-replace rename).
struct AtomicWriteHooks {
  // Stands in for write(2) on the temporary file.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Stands in for renameat2(RENAME_NOREPLACE); answers 0 or -1 with errno set.
  std::function<int(const char* from, const char* to)> rename_noreplace;
  // Told of every folder synced (made folders into their parents, the
  // target's folder after the rename); the sync itself still happens.
  std::function<void(const std::filesystem::path& dir)> dir_synced;
};

// Replaces `target` whole, or with `keep_existing` creates it and fails with
// an AlreadyExists I/O error when it exists. A replaced file keeps its
// permission bits; a new one gets 0600.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_existing);
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_existing,
                                   const AtomicWriteHooks& hooks);

// Replaces `target` whole once `before_placing` agrees. It runs when the bytes are written and
// synced, just before they are placed, so that work of the caller's running meanwhile (a save's
// hashing) overlaps the disk's; its error is answered and leaves the target untouched. The folder
// must exist: nothing is made before the check has agreed.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_existing,
                                   const std::function<Result<void>()>& before_placing);

// Creates `target` whole: the bytes are written and synced under a temporary name, then placed with a
// no-replace rename, so the name never shows a partly written file, not even after a crash. The folder
// must exist. An existing name fails with the AlreadyExists I/O error; `mode` is taken before the umask.
Result<void> create_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Several whole-file replacements made durable together, for a writer of many files at once: each
// is written under its own temporary name as above but not synced when staged; `sync` then syncs
// every staged file, `place` renames one over its target, and `sync_folders` syncs each folder that
// received a file, once. Whenever a crash comes, each target holds its old contents or the whole new
// file. Staged files not placed are removed when the batch goes (or by `discard`); each holds its
// flock until placed, so the sweep leaves them alone. Missing folders are made and synced into their
// parents as the single writer does.
class AtomicWriteBatch {
 public:
  AtomicWriteBatch() = default;
  explicit AtomicWriteBatch(AtomicWriteHooks hooks) : hooks_(std::move(hooks)) {}
  AtomicWriteBatch(const AtomicWriteBatch&) = delete;
  AtomicWriteBatch& operator=(const AtomicWriteBatch&) = delete;
  ~AtomicWriteBatch();

  // Writes the bytes beside `target`, taking its permission bits when it exists (0600 otherwise);
  // answers the entry's number. The writeback starts at once, so that `sync` mostly waits for
  // work already under way.
  Result<std::size_t> stage(const std::filesystem::path& target, std::string_view bytes);
  // Syncs every staged file not synced yet; a failure leaves every entry unplaced.
  Result<void> sync();
  // Renames the entry's synced file over its target.
  Result<void> place(std::size_t entry);
  // Removes the entry's temporary file when it was not placed.
  void discard(std::size_t entry);
  // Syncs, once each, the folders that received a placed file since the last call.
  void sync_folders();
  // Staged entries, placed or not, since the batch began or was cleared.
  std::size_t size() const { return entries_.size(); }
  // Discards every unplaced entry and forgets them all.
  void clear();

 private:
  struct Entry {
    std::filesystem::path temp;
    std::filesystem::path target;
    int fd = -1;
    bool synced = false;
    bool placed = false;
  };
  AtomicWriteHooks hooks_;
  std::vector<Entry> entries_;
  std::vector<std::filesystem::path> placed_folders_;
};

// Leftovers of interrupted atomic writes older than this are swept.
inline constexpr std::chrono::seconds kStaleTempFileAge{3600};

// Removes the atomic writer's leftover temporary files in `folder` (and, with
// `recursive`, its subfolders, never following links): only names of the
// writer's exact form, regular files, last modified at least `min_age` ago,
// whose flock can be taken at once (a live writer holds it). Each removal
// is logged; answers the removed paths. Unreadable folders are skipped.
std::vector<std::filesystem::path> sweep_stale_temp_files(const std::filesystem::path& folder, bool recursive,
                                                          std::chrono::seconds min_age = kStaleTempFileAge);

}  // namespace tovel
