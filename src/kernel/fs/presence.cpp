/*
 * Answers from opendir, readdir and lstat, using errno to tell a missing path from one that could
 * not be examined.
 */
#include "kernel/fs/presence.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kernel/fs/path_guard.hpp"

namespace tovel {

bool exact_name_present(const std::filesystem::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return true;
  DIR* dir = ::opendir(path.parent_path().c_str());
  if (dir == nullptr) return errno != ENOENT;
  const std::string& want = path.filename().native();
  bool found = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // An entry that could not be read might have been the name.
      if (errno != 0) found = true;
      break;
    }
    if (want == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool vault_path_is_present(const std::filesystem::path& root, std::string_view rel_path) {
  auto abs = resolve_vault_path(root, rel_path);
  if (!abs) return true;
  struct stat st {};
  if (::lstat(abs->c_str(), &st) == 0) return true;
  // ENOTDIR means that something before the last component is not a folder, so nothing can exist
  // below it.
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace tovel
