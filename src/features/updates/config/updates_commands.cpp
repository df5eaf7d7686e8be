/*
 * Connects the command table to the [updates] settings and the build's identity. The settings
 * handlers read and write through the functions of updates_config and hand their errors back to
 * the caller. `set_updates_config` also reaches into the shared `UpdatesState`, so that a changed
 * check switch takes effect without waiting for the loop's next hourly pass.
 */
#include "features/updates/config/updates_commands.hpp"

#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/updates_state.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

std::expected<updates::UpdatesConfig, std::string> ArgTraits<updates::UpdatesConfig>::decode(const Json& value) {
  if (!value.is_object()) return std::unexpected(detail::invalid_type(value, "struct UpdatesConfig"));
  updates::UpdatesConfig config;
  // Each name is paired with the field it fills, so a missing key leaves the default: {"check":
  // false} gives `show_whats_new` true and `check` false. A null is not a boolean and is refused.
  for (auto [name, slot] : {std::pair{"show_whats_new", &config.show_whats_new}, std::pair{"check", &config.check}}) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return std::unexpected(detail::invalid_type(*it, "a boolean"));
    *slot = it->get<bool>();
  }
  return config;
}

}  // namespace tovel

namespace tovel::updates {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

Result<Json> get_updates_config(AppState& state) {
  auto config = load_updates_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  Json reply;
  reply["show_whats_new"] = config->show_whats_new;
  reply["check"] = config->check;
  return reply;
}

Result<void> set_updates_config(UpdatesConfig config, AppState& state, UpdatesState& updates) {
  const auto build = update_build().version();
  // Read before the write, since the old switch is needed for the comparison below; a section that
  // cannot be read stops the command before anything is written.
  auto before = load_updates_config(state);
  if (!before) return std::unexpected(std::move(before.error()));
  std::optional<ReleaseVersion> seen;
  // Turning the notes off counts the running release as seen. A build whose version text names no
  // release leaves `seen_version` alone.
  if (!config.show_whats_new && build) seen = *build;
  if (auto written = write_updates_config(state, config, seen); !written) return written;
  if (config.check != before->check) {
    if (!config.check) updates.offered.exchange(std::nullopt);
    // The channel is empty until `start_update_checks` has stored one.
    if (auto wake = updates.wake.get()) wake->send();
  }
  return {};
}

Result<void> dismiss_whats_new(AppState& state) {
  // Without a release version there is nothing to record, and the command still succeeds.
  if (const auto build = update_build().version()) return record_seen_version(state, *build);
  return {};
}

Json get_build_identity(AppHandle& app) {
  Json reply;
  reply["version"] = std::string(app.version());
  reply["os"] = "linux";
  reply["arch"] = std::string(kArch);
  return reply;
}

}  // namespace

void register_updates_config_commands(CommandTable& table) {
  table.add("get_updates_config", CommandRun::InPlace, {"state"}, &get_updates_config);
  table.add("dismiss_whats_new", CommandRun::InPlace, {"state"}, &dismiss_whats_new);
  table.add("set_updates_config", CommandRun::InPlace, {"config", "state", "updates"}, &set_updates_config);
  table.add("get_build_identity", CommandRun::InPlace, {"app"}, &get_build_identity);
}

}  // namespace tovel::updates
