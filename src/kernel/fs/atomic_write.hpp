#pragma once
// Writing a file whole: a temporary ".tovel-write-XXXXXX" file in the same
// folder, fsync, rename into place, fsync of the folder. Whatever fails, the
// old contents stay in place and no temporary file is left behind.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

// Seams for failures a test cannot make the disk produce on demand (a full
// disk, a filesystem without the no-replace rename).
struct AtomicWriteHooks {
  // Stands in for write(2) on the temporary file.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Stands in for renameat2(RENAME_NOREPLACE); answers 0 or -1 with errno set.
  std::function<int(const char* from, const char* to)> rename_noreplace;
};

// Replaces `target` whole, or with `keep_existing` creates it and fails with
// an AlreadyExists I/O error when it exists. A replaced file keeps its
// permission bits; a new one gets 0600.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_existing);
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_existing,
                                   const AtomicWriteHooks& hooks);

}  // namespace tovel
