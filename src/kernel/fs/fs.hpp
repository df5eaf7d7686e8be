#pragma once
// File primitives shared by the whole core: the process-wide file write lock,
// owner-only folders and files, reading a file that may be missing, the
// hashed path key for log records and the middle ellipsis for messages.
// The atomic writer is in kernel/fs/atomic_write.hpp, the vault path guard in
// kernel/fs/path_guard.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel {

// The one lock that serialises every write into a vault folder. Not re-entrant.
class FileWriteLock {
 public:
  using Guard = PoisonLock::Guard;
  // Blocks until free; Editor "file write lock poisoned" after a holder failed midway.
  Result<Guard> lock();
  bool is_poisoned() const { return lock_.is_poisoned(); }

 private:
  PoisonLock lock_;
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// InvalidPath when `path` holds a NUL byte (the system would see a shorter path).
Result<void> refuse_nul_in_path(const std::filesystem::path& path);

// Opens the folder, syncs it and closes it. A failure is logged and ignored.
void fsync_dir_after_rename(const std::filesystem::path& dir);

// Creates the folder and missing parents (0777 before the umask), then makes
// the folder itself 0700.
Result<void> create_private_dir(const std::filesystem::path& path);
// Creates an empty 0600 file; an existing file loses its group and other bits.
Result<void> create_private_file(const std::filesystem::path& path);
// Sets an existing file (links followed) to 0600.
Result<void> restrict_file_to_owner(const std::filesystem::path& path);

// The whole file, or nothing when it does not exist. Only a regular file is read: a FIFO,
// device or socket is an InvalidInput error (never a blocking open), a folder is EISDIR.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// The same error with " at path \"<path>\"" added to its text.
IoError io_error_with_context(IoError error, const std::filesystem::path& path);

// A user-picked destination as a local path: a "file:" URL is decoded, a text that is no URL (or
// whose scheme is one letter, "C:") is a path as written; another scheme is InvalidPath.
Result<std::filesystem::path> parse_destination(std::string_view destination);

// A user-picked destination (a path or a "file" URL) opened for writing:
// created when missing, truncated when present, with `mode` (0666 unless given) before the umask.
Result<UniqueFd> open_destination_for_write(std::string_view destination, unsigned mode = 0666);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// 64-bit FNV-1a.
std::uint64_t fnv1a64(std::string_view bytes);
// "path#" and the 16 lower-case hex digits of the FNV-1a hash of the path.
std::string path_hash_key(const std::filesystem::path& path);
// Texts over 24 characters become their first 12, "…" and their last 11.
std::string ellipsize_middle(std::string_view text);

// Prefix of the atomic writer's temporary files; scanners skip such entries.
inline constexpr std::string_view kTempFilePrefix = ".tovel-write-";

}  // namespace tovel
