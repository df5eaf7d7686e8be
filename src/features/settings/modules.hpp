// The optional modules: the switches `journal`, `tasks` and `voice` of the `modules` section, the
// key map commands a switched-off module takes away, and the list the front end greys out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {

struct ModulesConfig {
  bool journal = true;
  bool tasks = true;
  bool voice = true;
  friend bool operator==(const ModulesConfig&, const ModulesConfig&) = default;
};

inline constexpr std::string_view kModulesKey = "modules";

// Whether the platform meets the floor the voice features need, registered once at start-up as
// managed state by the voice code. An unregistered flag counts as met.
struct VoiceFloor {
  bool floor_met = true;
};

// The switches, or the Config error of the first value that is not a boolean.
Result<ModulesConfig> read_modules_config(AppState& state);

// The switches for the core's own gates; never fails. Each switch is read on its own: a malformed
// one counts as on (with a warning naming it) while the others keep their stored values, so one bad
// value never turns a module back on that the user switched off. An unreadable section or a poisoned
// lock gives all three on, with a warning.
ModulesConfig modules_config_or_default(AppState& state);

// Writes all three keys, in field order, into the `modules` table.
Result<void> write_modules_config(AppState& state, const ModulesConfig& config);

// Whether a key map command stays available under these switches.
bool module_allows_command(const ModulesConfig& modules, std::string_view command_id);

// The key map commands taken away, in registry order, with `voice.record` added once when the voice
// floor is not met.
std::vector<std::string> disabled_commands(const ModulesConfig& modules, bool voice_floor_met);

}  // namespace tovel
