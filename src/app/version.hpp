#pragma once

#include <string>
#include <string_view>

namespace tovel::app {

// The application's package version in semantic-version form.
std::string_view app_version();

// The source revision the build was made from, or "unknown".
std::string_view app_source_revision();

// "tovel-client-v0.65.0+<nine hex digits of the source revision>"
std::string client_version_string();

}  // namespace tovel::app
