// The activity commands of the front end and the announcement of feed changes.
#pragma once

#include <cstdint>
#include <string>

#include "features/activity/activity.hpp"
#include "features/activity/activity_config.hpp"
#include "kernel/command/command.hpp"

namespace tovel {

// Emits "activity://changed" with a null payload. A failing event sink is logged at debug level only.
void emit_activity_changed(AppHandle& app);

// A notifier for producers: emits "activity://changed" through `app`, which must outlive the activity.
ActivityNotifier activity_notifier(AppHandle& app);

// Raises the process-wide watermark and, when it rose, announces the change; true when it rose.
bool advance_activity_seen(AppHandle& app, std::uint32_t seen_through);

// `set_activity_config`'s argument: an object whose `strip` (bool) is true when missing; other members
// are ignored. The positional form `[strip]` is read as well.
template <>
struct ArgTraits<ActivityConfig> {
  static constexpr std::string_view type_name = "value";
  static std::expected<ActivityConfig, std::string> decode(const Json& value);
};

// Registers activity_snapshot, activity_mark_seen, get_activity_config and set_activity_config (all
// answered in place).
void register_activity_commands(CommandTable& table);

}  // namespace tovel
