/*
 * Moves an inbox entry aside under a new name with a fresh modification time, and deletes files
 * with absence taken as success.
 */
#include "features/capture/drain/inbox_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/fs/fs.hpp"

namespace tovel::capture {

namespace fs = std::filesystem;

Result<fs::path> set_aside_capture_file(const fs::path& path) {
  const fs::path target = path.parent_path() / (path.filename().native() + ".unreadable");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
  if (S_ISREG(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
    // A rename leaves the file's own modification time alone, so it is set beforehand; UTIME_OMIT
    // keeps the access time.
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd.get(), times) != 0) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
  } else if (S_ISDIR(st.st_mode)) {
    // Creating and deleting an entry updates the modification time of the folder around it, so a
    // short-lived marker does for a folder what futimens does for a file.
    const fs::path marker = path / ".set-aside";
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), marker)));
    fd.reset();
    // A marker that cannot be deleted ends the step before the rename, so a folder is not set
    // aside with it inside.
    if (::unlink(marker.c_str()) != 0) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), marker)));
  }
  // Never over an earlier set-aside entry of the same name: that one is kept as promised.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), target)));
  }
  return target;
}

Result<void> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(errno), path)));
  }
  return {};
}

}  // namespace tovel::capture
