// The updater's settings commands: get_updates_config, set_updates_config, dismiss_whats_new and
// get_build_identity (all answered in place).
#pragma once

#include "features/updates/config/updates_config.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

// `set_updates_config`'s argument: an object whose optional booleans `show_whats_new` and `check`
// count as true when missing; other members are ignored.
template <>
struct ArgTraits<updates::UpdatesConfig> {
  static constexpr std::string_view type_name = "value";
  static std::expected<updates::UpdatesConfig, std::string> decode(const Json& value);
};

}  // namespace tovel

namespace tovel::updates {

void register_updates_config_commands(CommandTable& table);

}  // namespace tovel::updates
