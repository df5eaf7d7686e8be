#pragma once
// The desktop trash (freedesktop.org layout) through GIO: the home trash under
// the user data folder ($XDG_DATA_HOME/Trash) for files on its filesystem,
// the per-mount trash folder elsewhere.

#include <filesystem>

#include "kernel/error/error.hpp"

namespace tovel::files {

// Moves the file to the trash; a failure is a Trash error and leaves the file in place.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace tovel::files
