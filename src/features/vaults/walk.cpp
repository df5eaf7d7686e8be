/*
 * Walks a tree depth first, handing each entry to visit before its children and each directory
 * that cannot be read to on_error, whose answer decides whether the walk goes on. A directory is
 * listed in full and closed before its entries are visited, so deep trees do not pile up open
 * handles.
 */
#include "features/vaults/walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kernel/fs/fs.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

// Returns false when the walk must end (on_error said so); `failure` then holds the errno.
bool walk_dir(const fs::path& dir, int depth, const std::function<WalkStep(const WalkEntry&)>& visit,
              const std::function<bool(const fs::path&, int)>& on_error, int& failure, fs::path& failed_at) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    const int err = errno;
    if (on_error(dir, err)) return true;
    failure = err;
    failed_at = dir;
    return false;
  }
  std::vector<std::string> names;
  while (true) {
    // A null from readdir means either the end or an error, and only a cleared errno tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Saved at once, since closedir may overwrite it. If on_error accepts the failure, the names
  // read so far are still visited.
  const int read_err = errno;
  ::closedir(handle);
  if (read_err != 0) {
    if (!on_error(dir, read_err)) {
      failure = read_err;
      failed_at = dir;
      return false;
    }
  }
  // Gives a repeatable byte order, in which "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir / name;
    WalkEntry entry{path, name, depth};
    // Describes a link itself and not its target. A failed call still reaches visit, with its
    // errno.
    if (::lstat(path.c_str(), &entry.st) == 0) {
      entry.stat_ok = true;
    } else {
      entry.stat_errno = errno;
    }
    const WalkStep step = visit(entry);
    if (step == WalkStep::Enter && entry.is_dir()) {
      if (!walk_dir(path, depth + 1, visit, on_error, failure, failed_at)) return false;
    }
  }
  return true;
}

}  // namespace

Result<void> walk_tree(const fs::path& top, const std::function<WalkStep(const WalkEntry&)>& visit,
                       const std::function<bool(const fs::path&, int)>& on_error) {
  int failure = 0;
  fs::path failed_at;
  if (walk_dir(top, 1, visit, on_error, failure, failed_at)) return {};
  return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(failure), failed_at)));
}

}  // namespace tovel::vaults
