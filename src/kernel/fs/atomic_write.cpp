#include "kernel/fs/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::fs";
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxTempNames = 65536;

std::uint64_t os_seed() {
  std::uint64_t seed = 0;
  if (auto r = random_u64(system_random())) return *r;
  // Names only need to differ; the exclusive create keeps them safe anyway.
  seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
  return seed;
}

std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator(os_seed());
  return generator;
}

std::string temp_name() {
  auto& gen = name_generator();
  std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
  std::string name(kTempFilePrefix);
  for (int i = 0; i < 6; ++i) name.push_back(kNameChars[pick(gen)]);
  return name;
}

int sys_rename_noreplace(const char* from, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

AppError io_at(int err) { return AppError::io(IoError::from_errno(err)); }
AppError io_at(int err, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_errno(err), path));
}

bool is_temp_file_name(std::string_view name) {
  if (!name.starts_with(kTempFilePrefix) || name.size() != kTempFilePrefix.size() + 6) return false;
  return name.substr(kTempFilePrefix.size()).find_first_not_of(kNameChars) == std::string_view::npos;
}

void sync_dir(const fs::path& dir, const AtomicWriteHooks& hooks) {
  fsync_dir_after_rename(dir);
  if (hooks.dir_synced) hooks.dir_synced(dir);
}

// Creates the missing folders of `dir` one by one (0777 before the umask)
// and syncs each new one into its parent: a crash after the file's own sync
// must not lose the entry of a folder the file lives in.
Result<void> create_parents_durably(const fs::path& dir, const AtomicWriteHooks& hooks) {
  std::vector<fs::path> missing;
  struct stat found {};
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &found) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The usual case, a folder that is there: its one stat answers.
  if (missing.empty() && !dir.empty()) {
    if (!S_ISDIR(found.st_mode)) return std::unexpected(io_at(ENOTDIR, dir));
    return {};
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_at(errno, *it));
    fs::path parent = it->parent_path();
    sync_dir(parent.empty() ? fs::path(".") : parent, hooks);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_at(errno, dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_at(ENOTDIR, dir));
  return {};
}

// Removes the temporary file on every early return.
struct TempFile {
  fs::path path;
  UniqueFd fd;
  bool armed = true;
  TempFile() = default;
  TempFile(TempFile&& other) noexcept : path(std::move(other.path)), fd(std::move(other.fd)), armed(other.armed) {
    other.armed = false;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (armed) ::unlink(path.c_str());
  }
};

// How a whole-file write treats what is or is not there yet.
struct WriteMode {
  bool keep_existing = false;
  // Missing folders on the way are made (a new file of a store); otherwise their absence fails.
  bool make_parents = true;
  // Permission bits, before the umask, of a file that did not exist.
  mode_t new_file_mode = 0600;
  // The caller's check between writing and placing; none when empty.
  const std::function<Result<void>()>* before_placing = nullptr;
};

Result<void> write_whole_file(const fs::path& target, std::string_view bytes, const WriteMode& mode,
                              const AtomicWriteHooks& hooks);

}  // namespace

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, bool keep_existing) {
  return write_file_atomically(target, bytes, keep_existing, AtomicWriteHooks{});
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, bool keep_existing,
                                   const AtomicWriteHooks& hooks) {
  return write_whole_file(target, bytes, WriteMode{.keep_existing = keep_existing}, hooks);
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, bool keep_existing,
                                   const std::function<Result<void>()>& before_placing) {
  return write_whole_file(target, bytes,
                          WriteMode{.keep_existing = keep_existing, .make_parents = false, .before_placing = &before_placing},
                          AtomicWriteHooks{});
}

Result<void> create_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_whole_file(target, bytes,
                          WriteMode{.keep_existing = true, .make_parents = false, .new_file_mode = mode},
                          AtomicWriteHooks{});
}

namespace {

// The folder a target is written in, as given and made absolute. The folders are looked at only
// when the temporary file cannot be created: the usual case, a folder that is there, costs no call
// of its own.
struct TargetFolder {
  fs::path given;
  fs::path absolute;
};
Result<TargetFolder> target_folder(const fs::path& target) {
  if (auto r = refuse_nul_in_path(target); !r) return std::unexpected(std::move(r.error()));
  if (target.empty() || !target.has_relative_path()) {
    return std::unexpected(AppError::invalid_path("no parent directory: " + utf8_lossy(target.native())));
  }
  TargetFolder folder;
  folder.given = target.parent_path();
  if (folder.given.empty()) folder.given = ".";
  folder.absolute = folder.given;
  std::error_code ec;
  if (folder.absolute.is_relative()) {
    folder.absolute = fs::absolute(folder.absolute, ec);
    if (ec) return std::unexpected(AppError::io(IoError::from_error_code(ec)));
  }
  return folder;
}

// A temporary file beside `target` holding `bytes` (and the target's permission bits when it
// exists), locked, written and not yet synced.
Result<TempFile> write_temp_file(const fs::path& parent, const fs::path& given_parent, const fs::path& target,
                                 std::string_view bytes, const WriteMode& mode, const AtomicWriteHooks& hooks) {
  bool parents_made = false;
  TempFile temp;
  std::size_t collisions = 0;
  while (true) {
    fs::path candidate = parent / temp_name();
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.new_file_mode);
    if (fd >= 0) {
      temp.path = std::move(candidate);
      temp.fd.reset(fd);
      // Held until the rename: the sweep never takes a live writer's file.
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return std::unexpected(io_at(errno, temp.path));
      break;
    }
    if ((errno == ENOENT || errno == ENOTDIR) && mode.make_parents && !parents_made) {
      parents_made = true;
      if (auto made = create_parents_durably(given_parent, hooks); !made) {
        temp.armed = false;
        return std::unexpected(std::move(made.error()));
      }
      continue;
    }
    if (errno != EEXIST) {
      temp.armed = false;
      return std::unexpected(io_at(errno, candidate));
    }
    ++collisions;
    if (collisions == 3) name_generator().seed(os_seed());
    if (collisions >= kMaxTempNames) {
      temp.armed = false;
      return std::unexpected(AppError::io(io_error_with_context(
          IoError::with_message(IoErrorKind::AlreadyExists, "too many temporary files exist"), parent)));
    }
  }

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = hooks.write ? hooks.write(temp.fd.get(), data, left) : ::write(temp.fd.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(errno, temp.path));
    }
    if (n == 0) return std::unexpected(io_at(EIO, temp.path));
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    int rc;
    do {
      rc = ::fchmod(temp.fd.get(), st.st_mode & 07777);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(io_at(errno));
  }

  return temp;
}

Result<void> write_whole_file(const fs::path& target, std::string_view bytes, const WriteMode& mode,
                              const AtomicWriteHooks& hooks) {
  const bool keep_existing = mode.keep_existing;
  auto folder = target_folder(target);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path& parent = folder->absolute;

  auto written = write_temp_file(parent, folder->given, target, bytes, mode, hooks);
  if (!written) return std::unexpected(std::move(written.error()));
  TempFile temp = std::move(*written);

  if (::fsync(temp.fd.get()) != 0) return std::unexpected(io_at(errno));
  if (mode.before_placing != nullptr && *mode.before_placing) {
    if (auto agreed = (*mode.before_placing)(); !agreed) return agreed;
  }

  if (!keep_existing) {
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(io_at(errno));
    temp.armed = false;
    temp.fd.reset();
  } else {
    const auto noreplace = hooks.rename_noreplace ? hooks.rename_noreplace : sys_rename_noreplace;
    if (noreplace(temp.path.c_str(), target.c_str()) != 0) {
      const int err = errno;
      if (err != EINVAL && err != ENOSYS) return std::unexpected(io_at(err));
      // The filesystem has no no-replace rename: link refuses an existing
      // name just the same, then the temporary name goes.
      if (::link(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(io_at(errno));
      ::unlink(temp.path.c_str());
    }
    temp.armed = false;
    temp.fd.reset();
  }

  sync_dir(parent, hooks);
  return {};
}

}  // namespace

AtomicWriteBatch::~AtomicWriteBatch() { clear(); }

Result<std::size_t> AtomicWriteBatch::stage(const fs::path& target, std::string_view bytes) {
  auto folder = target_folder(target);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto written = write_temp_file(folder->absolute, folder->given, target, bytes, WriteMode{}, hooks_);
  if (!written) return std::unexpected(std::move(written.error()));
  TempFile temp = std::move(*written);
  // Only a hint: the sync below is what makes the bytes durable.
  (void)::sync_file_range(temp.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  entries_.push_back(Entry{.temp = temp.path, .target = target, .fd = temp.fd.release()});
  temp.armed = false;
  return entries_.size() - 1;
}

Result<void> AtomicWriteBatch::sync() {
  const auto waiting = [](const Entry& entry) { return !entry.synced && !entry.placed && entry.fd >= 0; };
  // Every file's bytes reach the disk first, so that the journal commit the first fsync makes
  // carries the blocks of them all and the later fsyncs find little left to commit. Only a wait:
  // each file is still fsynced below, which is what makes it durable.
  for (const Entry& entry : entries_) {
    if (waiting(entry)) {
      (void)::sync_file_range(entry.fd, 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
  }
  for (Entry& entry : entries_) {
    if (!waiting(entry)) continue;
    if (::fsync(entry.fd) != 0) return std::unexpected(io_at(errno, entry.temp));
    entry.synced = true;
  }
  return {};
}

Result<void> AtomicWriteBatch::place(std::size_t index) {
  Entry& entry = entries_.at(index);
  if (entry.placed || entry.fd < 0) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "a staged file was already placed or dropped")));
  }
  if (!entry.synced) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "a staged file is placed before it is synced")));
  }
  if (::rename(entry.temp.c_str(), entry.target.c_str()) != 0) return std::unexpected(io_at(errno, entry.target));
  entry.placed = true;
  ::close(entry.fd);
  entry.fd = -1;
  fs::path folder = entry.target.parent_path();
  if (folder.empty()) folder = ".";
  if (std::find(placed_folders_.begin(), placed_folders_.end(), folder) == placed_folders_.end()) {
    placed_folders_.push_back(std::move(folder));
  }
  return {};
}

void AtomicWriteBatch::discard(std::size_t index) {
  Entry& entry = entries_.at(index);
  if (entry.placed || entry.fd < 0) return;
  ::unlink(entry.temp.c_str());
  ::close(entry.fd);
  entry.fd = -1;
}

void AtomicWriteBatch::sync_folders() {
  for (const fs::path& folder : placed_folders_) sync_dir(folder, hooks_);
  placed_folders_.clear();
}

void AtomicWriteBatch::clear() {
  for (std::size_t i = 0; i < entries_.size(); ++i) discard(i);
  entries_.clear();
  placed_folders_.clear();
}

namespace {

// One folder's leftovers; subfolders are pushed onto `pending`.
void sweep_folder(const fs::path& folder, bool recursive, std::chrono::seconds min_age,
                  std::vector<fs::path>& pending, std::vector<fs::path>& removed) {
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return;
  const int listing_fd = ::dup(dir_fd.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recursive) pending.push_back(folder / name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_temp_file_name(name)) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - modified < min_age) continue;
    UniqueFd fd(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer still holds it
    // Remove only the file that was locked, not whatever took its name since.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd.get(), &locked) != 0 || ::fstatat(dir_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) != 0) {
      const std::string text = IoError::from_errno(errno).message;
      log::warn(kTarget, "could not remove a leftover temporary file",
                {{"path", utf8_lossy((folder / name).native())}, {"error", text}});
      continue;
    }
    log::info(kTarget, "removed a leftover temporary file of an interrupted write",
              {{"path", utf8_lossy((folder / name).native())}});
    removed.push_back(folder / name);
  }
  ::closedir(listing);
}

}  // namespace

std::vector<fs::path> sweep_stale_temp_files(const fs::path& folder, bool recursive, std::chrono::seconds min_age) {
  std::vector<fs::path> removed;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path next = std::move(pending.back());
    pending.pop_back();
    sweep_folder(next, recursive, min_age, pending, removed);
  }
  return removed;
}

}  // namespace tovel
