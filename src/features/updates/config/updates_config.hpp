// The [updates] section of "config.toml": `show_whats_new` and `check` (both true by default) and
// `seen_version`, the newest release whose notes the user has been shown or has dismissed.
#pragma once

#include <optional>

#include "features/updates/core/release_version.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::updates {

struct UpdatesConfig {
  bool show_whats_new = true;
  bool check = true;
  friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};

// The two switches; a missing section or key is the default, a value of the wrong type the
// configuration store's error.
Result<UpdatesConfig> load_updates_config(AppState& state);

// `seen_version`; a text that is not a release version counts as absent, a value that is not a
// string is the configuration store's error.
Result<std::optional<ReleaseVersion>> read_seen_version(AppState& state);

// Writes both switches and, when given, `seen_version` (only ever moved forward), creating
// [updates] when missing; "`updates` is not a table" when the key holds something else.
Result<void> write_updates_config(AppState& state, const UpdatesConfig& config, std::optional<ReleaseVersion> seen);

// Moves `seen_version` forward to `version`; nothing happens when it is already there or beyond.
Result<void> record_seen_version(AppState& state, const ReleaseVersion& version);

}  // namespace tovel::updates
