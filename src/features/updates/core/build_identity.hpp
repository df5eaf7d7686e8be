// What a build fixes about its own updates: its version text, how it was packaged, where it asks for
// releases, the product website and the key its releases are signed with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/updates/core/release_version.hpp"

namespace tovel::updates {

enum class PackagingKind : std::uint8_t { Debian, Rpm, AppImage, Other, None };

// "debian", "rpm", "appimage", "other"; anything else is None.
PackagingKind packaging_kind_named(std::string_view name);

struct UpdateBuild {
  std::string version_text;     // "0.65.0+<build id>"
  PackagingKind packaging = PackagingKind::None;
  std::string update_origin;    // https origin without a trailing "/"
  std::string website_origin;   // https origin without a trailing "/"
  std::string public_key;       // base64 of the release signing key's public-key file; empty: none

  std::optional<ReleaseVersion> version() const { return release_of(version_text); }
};

// The program's own values. The shipped program takes them from constants fixed when it was built;
// a test-only program may link another definition.
const UpdateBuild& update_build();

// "Tovel/<version text> (linux)", the User-Agent of all update traffic.
std::string update_user_agent(const UpdateBuild& build);

}  // namespace tovel::updates
