#pragma once
// Two file steps of the inbox: setting an unreadable entry aside and removing a file that may be gone.

#include <filesystem>

#include "kernel/error/error.hpp"

namespace tovel::capture {

// Renames the entry to "<name>.unreadable" (never over an existing entry), after moving its
// modification time to now; answers the new path.
Result<std::filesystem::path> set_aside_capture_file(const std::filesystem::path& path);

// Removes a file; an absent file counts as removed.
Result<void> remove_file_if_present(const std::filesystem::path& path);

}  // namespace tovel::capture
