#pragma once
// The local path of a destination picked in a save dialog, which may hand over a path or a URL.

#include <filesystem>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel {

// A text that does not parse as an absolute URL, or whose scheme is one letter (a drive letter), is
// a path as written. Any other URL must be a "file" URL with no host (or "localhost"), whose path is
// returned; anything else is InvalidPath "not a file path or file URL: <text>".
Result<std::filesystem::path> parse_destination(std::string_view text);

}  // namespace tovel
