/*
 * Reads note files and their device and inode numbers from disk, and keeps the two indexes of
 * `ObservedFiles` in step with each other. A scan walks the tree through folder descriptors and
 * returns a flat list, which `build_observed_files` feeds into an empty map. Later changes go
 * through `record_observed_path` and `forget_observed_path`. Nothing here takes a lock, so a
 * caller that shares a map between threads has to guard it.
 */
#include "features/watch/observed.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/vault_entry.hpp"

namespace tovel::watch {

namespace fs = std::filesystem;

namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Depth-first through an open folder descriptor; `dir_path` is its absolute path.
void scan_dir(int dir_fd, const fs::path& dir_path, const fs::path& root, std::vector<ScannedNote>& out) {
  // A successful `fdopendir` takes over the descriptor and `closedir` closes it; only on failure
  // must it be closed here.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;  // hidden entries, "." and ".." alike
    unsigned char type = entry->d_type;
    struct stat st {};
    bool have_stat = false;
    // Some file systems report no entry type, and a regular file needs the stat for its inode
    // anyway. Known folders skip the call.
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      // `DT_LNK` here covers whatever is neither folder nor regular file, sockets and pipes
      // included; all of it is skipped below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      // `O_NOFOLLOW` makes the open fail if the folder was swapped for a link since it was listed.
      // Each level of recursion keeps one descriptor open.
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) scan_dir(child, dir_path / name, root, out);
      continue;
    }
    if (type != DT_REG || !have_stat) continue;
    const fs::path path = dir_path / name;
    if (auto rel = note_rel_path_of(path, root)) out.push_back({std::move(*rel), identity_of(st)});
  }
  ::closedir(dir);
}

// Keeps both indexes mirrored: a path sits in exactly the set of its current identity, and an
// emptied set is removed. If a.md goes from inode 5 to inode 9, it leaves the set of 5 before it
// joins that of 9.
void record_in_indexes(ObservedFiles& map, std::string_view rel_path, FileIdentity identity) {
  auto it = map.by_path.find(rel_path);
  if (it != map.by_path.end()) {
    if (it->second == identity) return;
    auto old = map.by_identity.find(it->second);
    if (old != map.by_identity.end()) {
      if (auto p = old->second.find(rel_path); p != old->second.end()) old->second.erase(p);
      if (old->second.empty()) map.by_identity.erase(old);
    }
    it->second = identity;
  } else {
    it = map.by_path.emplace(std::string(rel_path), identity).first;
  }
  map.by_identity[identity].insert(it->first);
}

}  // namespace

std::vector<ScannedNote> scan_folder_notes(const fs::path& root, const fs::path& folder) {
  std::vector<ScannedNote> out;
  // A folder that cannot be opened, or is itself a symbolic link, gives the same empty list as a
  // folder without notes.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) scan_dir(fd, folder, root, out);
  return out;
}

std::optional<FileIdentity> regular_file_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

void record_observed_path(ObservedFiles& map, std::string_view rel_path, FileIdentity identity, const fs::path& root) {
  // After a.md is renamed to b.md, the inode still maps to a.md alone; `lstat` finds a.md gone, so
  // it is dropped before b.md is recorded. If a.md still exists, the two are hard links and both
  // stay.
  if (auto old = unique_path_for_identity(map, identity); old && *old != rel_path) {
    struct stat st {};
    // Only a path known to be gone is dropped; one that cannot be checked stays.
    if (::lstat((root / *old).c_str(), &st) != 0 && errno == ENOENT) forget_observed_path(map, *old);
  }
  record_in_indexes(map, rel_path, identity);
}

std::optional<std::string> unique_path_for_identity(const ObservedFiles& map, FileIdentity identity) {
  auto it = map.by_identity.find(identity);
  if (it == map.by_identity.end() || it->second.size() != 1) return std::nullopt;
  // Returned as a copy, so the caller may erase the entry it came from.
  return *it->second.begin();
}

void forget_observed_path(ObservedFiles& map, std::string_view rel_path) {
  auto it = map.by_path.find(rel_path);
  if (it == map.by_path.end()) return;
  auto ids = map.by_identity.find(it->second);
  if (ids != map.by_identity.end()) {
    if (auto p = ids->second.find(rel_path); p != ids->second.end()) ids->second.erase(p);
    if (ids->second.empty()) map.by_identity.erase(ids);
  }
  map.by_path.erase(it);
}

ObservedFiles build_observed_files(std::string vault_id, std::uint64_t generation, const fs::path& root) {
  ObservedFiles map;
  map.vault_id = std::move(vault_id);
  map.generation = generation;
  // The map starts empty, so there is no stale path to check on disk for each note.
  for (auto& note : scan_folder_notes(root, root)) record_in_indexes(map, note.rel_path, note.identity);
  return map;
}

}  // namespace tovel::watch
