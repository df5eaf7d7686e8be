#pragma once

#include <string_view>

namespace tovel::app {

// The application's package version in semantic-version form.
std::string_view app_version();

// The source revision the build was made from, or "unknown".
std::string_view app_source_revision();

}  // namespace tovel::app
