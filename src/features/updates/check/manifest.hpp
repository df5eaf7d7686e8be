// The daily manifest "<update address>/latest.json": {"schema": 1, "version": "X.Y.Z"} or the array
// form ["X.Y.Z", 1].
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "features/updates/core/release_version.hpp"

namespace tovel::updates {

// The version the manifest names, or why it is malformed ("schema 2 is not 1", "version 0.66 is not
// X.Y.Z" or the JSON reader's message). The schema is checked before the version.
std::expected<ReleaseVersion, std::string> parse_manifest(std::string_view body);

}  // namespace tovel::updates
