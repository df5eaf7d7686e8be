/*
 * Exposes the build's version and revision constants and combines them into the client string.
 */
#include "app/version.hpp"

#include "kernel/net/download.hpp"
#include "tovel_version.hpp"

namespace tovel::app {

std::string_view app_version() { return TOVEL_VERSION_TEXT; }

std::string_view app_source_revision() { return TOVEL_SOURCE_REVISION; }

// Without tovel:: the name would find this zero-argument function instead.
std::string client_version_string() { return tovel::client_version_string(app_version(), app_source_revision()); }

}  // namespace tovel::app
