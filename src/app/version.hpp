#pragma once

#include <string_view>

namespace tovel::app {

// The application's package version in semantic-version form.
std::string_view app_version();

}  // namespace tovel::app
