#pragma once
// Guards for paths that come from outside: vault-relative paths from the
// front end, and user-picked save-as destinations.

#include <filesystem>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

// The vault root joined with the components of `relative`. Refused
// (InvalidPath) when absolute, when it climbs with "..", when a component
// below the root is a symbolic link, or when it holds a NUL byte; together
// these keep it from canonicalising outside the root. The root itself may be
// a link. Touches the disk once per component (an lstat), never the root's.
// Checks the rules below first, so every refusal of those also comes before the disk is touched.
Result<std::filesystem::path> resolve_vault_path(const std::filesystem::path& root, std::string_view relative);

// The rules a vault-relative path meets without the disk, for a path that is stored or used as a
// key rather than opened: no NUL byte, not absolute, no ".." component, at most
// kLongestVaultRelativePath bytes and no component longer than kLongestPathComponent bytes (no
// longer path can name a file). Refused with InvalidPath.
Result<void> check_vault_relative_path(std::string_view relative);

inline constexpr std::size_t kLongestVaultRelativePath = 4095;
inline constexpr std::size_t kLongestPathComponent = 255;

// Whether `path` lies under `base` (component-wise; equal counts).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// Refuses (ExportDestinationInLogDir) a destination inside the log folder or
// one that is the same file as one of the log files.
Result<void> ensure_destination_outside_log_dir(const std::filesystem::path& log_dir,
                                                const std::filesystem::path& destination);

}  // namespace tovel
