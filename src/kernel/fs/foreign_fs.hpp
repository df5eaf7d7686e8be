#pragma once
// Tells whether a path lies on a network or non-native filesystem, where
// owner-only permissions, locking and fsync cannot be trusted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovel {

// The name of the listed filesystem with this `statfs` type number, if any.
std::optional<std::string_view> foreign_filesystem_name(std::uint64_t fs_type);

// The listed filesystem holding `path` (symbolic links followed). Never fails:
// a missing path, a NUL byte or any `statfs` error answers nothing.
std::optional<std::string_view> foreign_filesystem_kind(const std::filesystem::path& path);

// The data root's filesystem, fixed for the life of the process.
struct DataRootMount {
  std::optional<std::string_view> filesystem;
};

// The start-up check (the data root from `resolve_data_root`): classifies it and logs a warning when it lies
// on a listed filesystem.
DataRootMount check_data_root_filesystem(const std::filesystem::path& data_root);

}  // namespace tovel
