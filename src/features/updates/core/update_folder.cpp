/*
 * Finds the update folder and clears it of files that are no longer of use. The clean-up works on
 * its best effort: an entry that cannot be removed is logged and the walk goes on.
 */
#include "features/updates/core/update_folder.hpp"

#include <system_error>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::updates";
constexpr std::string_view kPrefix = "Tovel_";

// Holds when the lossy conversion had nothing to replace.
bool is_valid_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

// With build 1.4.0, "Tovel_1.5.0_x" is kept, while "Tovel_1.4.0_x" and "Tovel_beta_x" are not: an
// equal version is already running, and an unreadable one cannot be newer.
bool names_newer_release(std::string_view name, const ReleaseVersion& build) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const auto version = ReleaseVersion::parse(name.substr(0, name.find('_')));
  return version && *version > build;
}

}  // namespace

fs::path update_folder(const Env& env) { return resolve_updates_dir(env); }

void clean_old_update_files(const fs::path& folder, const ReleaseVersion& build) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!is_valid_utf8(name) || names_newer_release(name, build)) continue;
    std::error_code removal;
    fs::remove_all(it->path(), removal);
    if (removal) {
      log::debug(kTarget, "could not remove an old update file",
                 {{"error", removal.message()}, {"name", name}});
    }
  }
}

}  // namespace tovel::updates
