/*
 * Turns vault-relative paths into paths below a root, and keeps export destinations out of the log
 * folder. resolve_vault_path first checks the text alone, then looks at each component on disk and
 * refuses links. ensure_destination_outside_log_dir works the other way round: it follows links to
 * the real location, compares that with the log folder, and then compares file identities.
 */
#include "kernel/fs/path_guard.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "kernel/fs/fs.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

// The path may hold any bytes, so it is made valid UTF-8 before it enters the message.
AppError refused(std::string_view what, std::string_view relative) {
  return AppError::invalid_path(std::string(what) + utf8_lossy(relative));
}

// Runs `check` on each "/"-separated component in order (empty ones too) until one refuses.
template <class Check>
Result<void> for_each_component(std::string_view relative, Check&& check) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (auto r = check(relative.substr(start, end - start)); !r) return r;
    start = end + 1;
  }
  return {};
}

// fs::canonical needs an existing path, so a missing one gives nothing, as does any other failure.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

// Compares whole components, so "/logs2/a" does not start with "/logs", while "/logs" starts with
// itself.
bool path_starts_with(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

Result<void> check_vault_relative_path(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(refused("nul byte in path not allowed: ", relative));
  if (relative.starts_with('/')) return std::unexpected(refused("absolute path not allowed: ", relative));
  if (relative.size() > kLongestVaultRelativePath) return std::unexpected(refused("path too long: ", relative));
  return for_each_component(relative, [&](std::string_view part) -> Result<void> {
    // Refuses every ".." component, even in "a/../b", which would stay inside; a name such as
    // "a..b" passes.
    if (part == "..") return std::unexpected(refused("parent traversal not allowed: ", relative));
    if (part.size() > kLongestPathComponent) return std::unexpected(refused("path component too long: ", relative));
    return {};
  });
}

Result<fs::path> resolve_vault_path(const fs::path& root, std::string_view relative) {
  // Has to come first: the walk below relies on there being no ".." and no NUL byte, at which
  // lstat would stop reading the path.
  if (auto lexical = check_vault_relative_path(relative); !lexical) return std::unexpected(std::move(lexical.error()));

  // Every component below the root is checked not to be a link and none climbs, so the joined
  // path canonicalises to the root's canonical form plus the same components: it cannot leave
  // the root, and no canonicalisation (a readlink per component of both paths) is needed.
  fs::path joined = root;
  auto checked = for_each_component(relative, [&](std::string_view part) -> Result<void> {
    // "a//./b" resolves to root/a/b, and an empty path to the root itself.
    if (part.empty() || part == ".") return {};
    joined /= std::string(part);
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A component that does not exist
    // yet passes, so the path of a new file can be resolved.
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(refused("symlink in path not allowed: ", relative));
    }
    return {};
  });
  if (!checked) return std::unexpected(std::move(checked.error()));
  return joined;
}

Result<void> ensure_destination_outside_log_dir(const fs::path& log_dir, const fs::path& destination) {
  if (auto r = refuse_nul_in_path(destination); !r) return r;
  std::optional<fs::path> where = canonical_of(destination);
  // A destination still to be created has no canonical form, so its folder is resolved and the
  // name added. A bare "out.txt" has no parent path and is taken as lying in the current folder.
  if (!where && destination.has_filename()) {
    fs::path parent = destination.parent_path();
    if (parent.empty()) parent = ".";
    if (auto cp = canonical_of(parent)) where = *cp / destination.filename();
  }
  const auto canonical_logs = canonical_of(log_dir);
  if (where && canonical_logs && path_starts_with(*where, *canonical_logs)) {
    return std::unexpected(AppError::export_destination_in_log_dir());
  }

  // A hard link to a log file can have a path outside the log folder, so the path test misses it.
  // Device and inode number together identify the file, and opening it for export would overwrite
  // the log. A destination that does not exist cannot be such a link.
  struct stat dest {};
  if (::stat(destination.c_str(), &dest) != 0) return {};
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat entry {};
    // Only regular files directly in the folder are compared; an entry that vanished since the
    // listing is skipped.
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    if (S_ISREG(entry.st_mode) && entry.st_dev == dest.st_dev && entry.st_ino == dest.st_ino) {
      return std::unexpected(AppError::export_destination_in_log_dir());
    }
  }
  return {};
}

}  // namespace tovel
