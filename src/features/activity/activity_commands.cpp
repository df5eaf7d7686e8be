#include "features/activity/activity_commands.hpp"

#include <exception>

#include "features/activity/activity_feed.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

namespace {

constexpr std::string_view kTarget = "tovel::features::activity";
constexpr std::string_view kChanged = "activity://changed";

Json activity_snapshot() { return activity_snapshot_json(build_activity_snapshot(ActivityRegistry::global())); }

void activity_mark_seen(std::uint32_t seen_through, AppHandle& app) { advance_activity_seen(app, seen_through); }

Result<Json> get_activity_config(AppState& state) {
  auto config = read_activity_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  Json out;
  out["strip"] = config->strip;
  return out;
}

Result<void> set_activity_config(ActivityConfig config, AppState& state) { return write_activity_config(state, config); }

}  // namespace

void emit_activity_changed(AppHandle& app) {
  try {
    app.emit(kChanged, nullptr);
  } catch (const std::exception& e) {
    log::debug(kTarget, "failed to emit activity://changed", {{"error", e.what()}});
  }
}

ActivityNotifier activity_notifier(AppHandle& app) {
  // Copies of the notifier share this one pointer and own nothing.
  return [app = &app] { emit_activity_changed(*app); };
}

bool advance_activity_seen(AppHandle& app, std::uint32_t seen_through) {
  const bool rose = mark_activity_seen(seen_through);
  // Without the check, a call that changes nothing would still send an event.
  if (rose) emit_activity_changed(app);
  return rose;
}

// `{}` and `[]` leave the pointer null and so decode to the default true; `[false]` gives false;
// `[true, false]` fails with "invalid length 2".
std::expected<ActivityConfig, std::string> ArgTraits<ActivityConfig>::decode(const Json& value) {
  const Json* strip = nullptr;
  if (value.is_object()) {
    auto it = value.find("strip");
    if (it != value.end()) strip = &*it;
  } else if (value.is_array()) {
    if (value.size() > 1) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ActivityConfig with 1 element");
    }
    if (!value.empty()) strip = &value[0];
  } else {
    return std::unexpected(detail::invalid_type(value, "struct ActivityConfig"));
  }
  ActivityConfig config;
  if (strip != nullptr) {
    // A member that is present must be a boolean: `{"strip": null}` is an error, not the default.
    if (!strip->is_boolean()) return std::unexpected(detail::invalid_type(*strip, "a boolean"));
    config.strip = strip->get<bool>();
  }
  return config;
}

void register_activity_commands(CommandTable& table) {
  table.add("activity_snapshot", CommandRun::InPlace, &activity_snapshot);
  // The names follow the order of the function's parameters, here seen_through and then app.
  table.add("activity_mark_seen", CommandRun::InPlace, {"seenThrough", "app"}, &activity_mark_seen);
  table.add("get_activity_config", CommandRun::InPlace, {"state"}, &get_activity_config);
  table.add("set_activity_config", CommandRun::InPlace, {"config", "state"}, &set_activity_config);
}

}  // namespace tovel
