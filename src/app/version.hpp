#pragma once

#include <string_view>

namespace tovel::app {

// The application's package version in semantic-version form.
std::string_view app_version();

// How this executable was packaged, recorded when it was built: "debian", "rpm", "appimage" or
// "other" (a build that no package owns).
std::string_view packaging_kind();

// The source revision the build was made from, or "unknown".
std::string_view app_source_revision();

}  // namespace tovel::app
