/*
 * Reads the stored launch choice leniently and works out which choice applies now, asking for the
 * module switches only when the stored choice is the journal. Writing goes straight to the section
 * commit.
 */
#include "features/settings/launch.hpp"

#include "features/settings/modules.hpp"
#include "features/settings/section.hpp"

namespace tovel {

namespace {

constexpr std::array<std::string_view, 1> kFields = {"open_at_launch"};

}  // namespace

Result<SessionConfig> read_session_config(AppState& state) {
  auto view = settings::read_config_section(state, {kSessionKey, kFields});
  if (!view) return std::unexpected(std::move(view.error()));
  SessionConfig config;
  // The index found among the names is cast to the enum, so names and enumerators must keep one
  // order: "journal" gives 1, Journal; a missing or misspelt value gives 0, LastSession.
  config.open_at_launch =
      static_cast<LaunchPreference>(view->lenient_choice("open_at_launch", kLaunchPreferenceNames).value_or(0));
  return config;
}

Result<OpenAtLaunch> read_open_at_launch(AppState& state) {
  auto config = read_session_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  OpenAtLaunch out;
  out.preference = config->open_at_launch;
  if (out.preference == LaunchPreference::Journal && modules_config_or_default(state).journal) {
    out.resolved = LaunchPreference::Journal;
  }
  return out;
}

Result<void> write_open_at_launch(AppState& state, LaunchPreference preference) {
  return settings::commit_config_value(state, kSessionKey, "open_at_launch",
                                       toml::Value(launch_preference_name(preference)));
}

}  // namespace tovel
