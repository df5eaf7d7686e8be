#pragma once
// What a register may name: a path that stays inside the vault and names a file there, and the
// mark of the bytes a move leaves behind.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tovel::sync {

// False for an absolute path, one with a ".." component or a NUL byte, and for one that names the
// vault folder itself (empty, or made only of "." components).
bool is_safe_relative_path(std::string_view path);

// The SHA-256 of the file at the vault-relative path; none when the path does not resolve, there
// is no file or it cannot be read.
std::optional<std::array<std::uint8_t, 32>> file_content_mark(const std::filesystem::path& vault_root,
                                                             std::string_view path);

}  // namespace tovel::sync
