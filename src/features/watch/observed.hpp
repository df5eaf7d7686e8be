#pragma once
// The observed-files map: every note file of the armed vault with its file
// identity (device, inode as lstat reports them), so that a batch can tell a
// note that moved from one that was replaced. Hard links share one identity.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovel::watch {

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.ino * 0x9e3779b97f4a7c15ULL ^ id.dev);
  }
};

struct ObservedFiles {
  std::string vault_id;
  std::uint64_t generation = 0;
  std::map<std::string, FileIdentity, std::less<>> by_path;  // byte order
  std::unordered_map<FileIdentity, std::set<std::string, std::less<>>, FileIdentityHash> by_identity;
};

struct ScannedNote {
  std::string rel_path;
  FileIdentity identity;
};

// The notes below `folder` (which lies in `root`): no symbolic link followed, hidden entries and all
// below them skipped, unreadable entries left out.
std::vector<ScannedNote> scan_folder_notes(const std::filesystem::path& root, const std::filesystem::path& folder);
// The lstat identity when the path is a regular file.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);
// The lstat identity of whatever is at the path.
std::optional<FileIdentity> file_identity_of(const std::filesystem::path& path);

// Records `rel_path` with `identity`; when the identity was carried by exactly one other path that is
// gone from disk (below `root`), that path is forgotten first.
void record_observed_path(ObservedFiles& map, std::string_view rel_path, FileIdentity identity,
                          const std::filesystem::path& root);
// The one path recorded for the identity; nothing when none or several (hard links) carry it.
std::optional<std::string> unique_path_for_identity(const ObservedFiles& map, FileIdentity identity);
void forget_observed_path(ObservedFiles& map, std::string_view rel_path);

// The map of a vault scanned from its root.
ObservedFiles build_observed_files(std::string vault_id, std::uint64_t generation, const std::filesystem::path& root);

}  // namespace tovel::watch
