#include "app/version.hpp"

#include "tovel_version.hpp"

namespace tovel::app {

std::string_view app_version() { return TOVEL_VERSION_TEXT; }

std::string_view app_source_revision() { return TOVEL_SOURCE_REVISION; }

}  // namespace tovel::app
