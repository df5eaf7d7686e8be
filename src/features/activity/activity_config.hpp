// The `activity` section of "config.toml": one key, `strip`, kept for the front end (whether it shows
// the activity strip). The core uses it nowhere else; the feed does not depend on it.
#pragma once

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

struct ActivityConfig {
  bool strip = true;  // also when the key or the whole section is absent
  friend bool operator==(const ActivityConfig&, const ActivityConfig&) = default;
};

// Reads the section from the held document; a `strip` that is not a boolean (or an `activity` that is
// not a table) is the configuration store's Config error.
Result<ActivityConfig> read_activity_config(AppState& state);

// Writes `strip` through the store's atomic write, creating `[activity]` when missing; refuses with
// "`activity` is not a table" when the key holds something else. On failure the file and the held
// document stay as they were.
Result<void> write_activity_config(AppState& state, const ActivityConfig& config);

}  // namespace tovel
