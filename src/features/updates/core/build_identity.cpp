/*
 * Maps a build's packaging name to its enum value and forms the User-Agent from its version text.
 */
#include "features/updates/core/build_identity.hpp"

#include "kernel/net/download.hpp"

namespace tovel::updates {

// Names must match exactly, case included: "Debian" gives None, which `compute_install_owner`
// treats like Other.
PackagingKind packaging_kind_named(std::string_view name) {
  if (name == "debian") return PackagingKind::Debian;
  if (name == "rpm") return PackagingKind::Rpm;
  if (name == "appimage") return PackagingKind::AppImage;
  if (name == "other") return PackagingKind::Other;
  return PackagingKind::None;
}

std::string update_user_agent(const UpdateBuild& build) { return updater_user_agent(build.version_text); }

}  // namespace tovel::updates
