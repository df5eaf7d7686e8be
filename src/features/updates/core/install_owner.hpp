// Who may replace the installed program: this copy itself, a system package manager, or the user
// fetching new releases by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/updates/core/build_identity.hpp"

namespace tovel::updates {

enum class InstallOwner : std::uint8_t { Tovel, PackageManager, Download };

// "tovel", "packageManager", "download".
std::string_view install_owner_name(InstallOwner owner);

// Decides the owner for a packaging kind and the value of `APPIMAGE`. For an AppImage it makes and
// removes a probe file beside the image to learn whether the folder can be written.
InstallOwner compute_install_owner(PackagingKind packaging, const std::optional<std::string>& appimage);

// The owner of this process's installation, computed once (from the build's packaging and the
// process environment) and then kept.
InstallOwner detect_install_owner();

}  // namespace tovel::updates
