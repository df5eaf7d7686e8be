// The folder update files are downloaded into, and the start-up clean-up of what is left in it.
#pragma once

#include <filesystem>

#include "features/updates/core/release_version.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::updates {

// "updates" inside "tovel" inside the cache folder (`XDG_CACHE_HOME` when absolute, else ".cache" in
// the home folder, else this user's private temporary folder).
std::filesystem::path update_folder(const Env& env = Env::process());

// Removes every entry whose UTF-8 name does not start with "Tovel_" followed by a version newer than
// `build` (up to the next "_" or the end). Names that are not UTF-8 and unreadable entries are left;
// a folder that cannot be listed is left as it is.
void clean_old_update_files(const std::filesystem::path& folder, const ReleaseVersion& build);

}  // namespace tovel::updates
