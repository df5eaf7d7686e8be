/*
 * Puts an exported document and its companion files on disk in two phases. First judge_companion
 * looks at each companion's place: one already holding the same bytes is dropped, a free place is
 * queued in `to_write`, and anything else ends the export before any file is written. Then the
 * document is written, followed by the queued companions. The queue holds pointers into the
 * caller's companion list, which must therefore stay unchanged throughout.
 */
#include "features/export/output.hpp"

#include <sys/stat.h>

#include <fstream>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;

AppError different_file(const fs::path& target) {
  return AppError::invalid_path("a different file is already at " + utf8_lossy(target.native()) +
                                ", so nothing was exported.");
}

AppError io_at(const std::error_code& ec, const fs::path& path) {
  return AppError::io(io_error_with_context(IoError::from_error_code(ec), path));
}

// The process's file mode creation mask, read without changing it.
mode_t current_umask() {
  // umask() can only report the mask by setting a new one for the whole process, so the value is
  // read from procfs instead. The line holds octal digits, hence base 8. Without such a line the
  // usual 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Whether an existing regular file holds exactly these bytes; an error when it cannot be read.
Result<bool> same_bytes(const fs::path& target, std::string_view bytes) {
  auto content = read_file_if_present(target);
  if (!content) return std::unexpected(std::move(content.error()));
  return content->has_value() && **content == bytes;
}

enum class Found { New, Same };

// The companion's place: new, or already holding the same bytes; anything else refuses.
Result<Found> judge_companion(const fs::path& folder, const fs::path& rel, const fs::path& target,
                              std::string_view bytes) {
  // Only plain names may appear in the path: "audio/a.ogg" passes, while "../a.ogg" or a trailing
  // slash, which yields an empty part, is refused.
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) {
      return std::unexpected(different_file(target));
    }
  }
  if (rel.empty() || rel.has_root_path()) return std::unexpected(different_file(target));
  // Checks the path one component at a time without following links. For "audio/a.ogg", `left` is
  // 1 at "audio", which must be a directory, and 0 at "a.ogg", which must be a regular file.
  fs::path walk = folder;
  std::size_t left = std::distance(rel.begin(), rel.end());
  for (const auto& part : rel) {
    walk /= part;
    --left;
    std::error_code ec;
    const auto st = fs::symlink_status(walk, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      // The type is tested before the error code because a missing entry may also set `ec`. If a
      // parent folder is missing, nothing can exist below it, so the place is new.
      if (st.type() == fs::file_type::not_found) return Found::New;
      return std::unexpected(io_at(ec, walk));
    }
    if (st.type() == fs::file_type::symlink) return std::unexpected(different_file(target));
    if (left > 0 && st.type() != fs::file_type::directory) return std::unexpected(different_file(target));
    if (left == 0 && st.type() != fs::file_type::regular) return std::unexpected(different_file(target));
  }
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  if (ec) return std::unexpected(io_at(ec, target));
  // Comparing sizes first refuses most different files without reading them.
  if (size != bytes.size()) return std::unexpected(different_file(target));
  auto same = same_bytes(target, bytes);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return std::unexpected(different_file(target));
  return Found::Same;
}

}  // namespace

Result<void> write_export_output(const fs::path& log_dir, const fs::path& destination, std::string_view html,
                                 const std::vector<CompanionFile>& companions) {
  if (auto ok = ensure_destination_outside_log_dir(log_dir, destination); !ok) return ok;
  std::vector<std::pair<fs::path, const CompanionFile*>> to_write;
  if (!companions.empty()) {
    const fs::path folder = destination.parent_path();
    if (destination.empty() || destination == destination.root_path() || !destination.has_filename()) {
      return std::unexpected(AppError::invalid_path(utf8_lossy(destination.native()) + " has no folder"));
    }
    // A bare file name has an empty parent path; "." stands in for it so that the checks have a
    // real folder to look at.
    const fs::path base = folder.empty() ? fs::path(".") : folder;
    if (auto ok = ensure_destination_outside_log_dir(log_dir, base); !ok) return ok;
    for (const auto& c : companions) {
      const fs::path rel(c.rel_path);
      const fs::path target = folder / rel;
      auto found = judge_companion(base, rel, target, c.bytes);
      if (!found) return std::unexpected(std::move(found.error()));
      // A companion already in place is neither rewritten nor given new permissions.
      if (*found == Found::Same) continue;
      if (auto ok = ensure_destination_outside_log_dir(log_dir, target); !ok) return ok;
      to_write.emplace_back(target, &c);
    }
  }

  // The document: replaced whole, never torn, through a link to the file it names.
  fs::path doc = destination;
  std::error_code ec;
  // The atomic write renames over its target, which would replace the link itself, so the path it
  // resolves to is used. If resolving fails, the path stays as given.
  if (fs::is_symlink(doc, ec)) {
    const fs::path resolved = fs::weakly_canonical(doc, ec);
    if (!ec) doc = resolved;
  }
  // Must be read before the write, after which the file exists either way. It decides whether the
  // default permissions are applied.
  const bool existed = fs::exists(doc, ec);
  if (auto written = write_file_atomically(doc, html, false); !written) return written;
  // The mode an ordinarily created file would get: a mask of 022 gives 0644, and 027 gives 0640.
  const mode_t mode = 0666 & ~current_umask();
  if (!existed) fs::permissions(doc, static_cast<fs::perms>(mode), ec);

  for (const auto& [target, companion] : to_write) {
    fs::create_directories(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
    if (ec) return std::unexpected(io_at(ec, target.parent_path()));
    auto placed = write_file_atomically(target, companion->bytes, true);
    if (!placed) {
      // Someone put a file there since the check: the same bytes are fine, anything else is not ours
      // to replace.
      const auto st = fs::symlink_status(target, ec);
      if (!ec && st.type() == fs::file_type::regular) {
        // A file that cannot be read here counts as different. If the entry is not a regular file
        // or has gone again, the write's own error is returned instead.
        auto same = same_bytes(target, companion->bytes);
        if (same && *same) continue;
        return std::unexpected(different_file(target));
      }
      return placed;
    }
    fs::permissions(target, static_cast<fs::perms>(mode), ec);
  }
  return {};
}

}  // namespace tovel::exports
