/*
 * Reads and writes the `activity` section through the settings helpers, handing each failure on to
 * the caller; no copy of the setting is kept here.
 */
#include "features/activity/activity_config.hpp"

#include "features/settings/section.hpp"

namespace tovel {

namespace {

constexpr std::string_view kFields[] = {"strip"};
constexpr settings::SectionShape kShape{"activity", kFields};

}  // namespace

Result<ActivityConfig> read_activity_config(AppState& state) {
  auto section = settings::read_config_section(state, kShape);
  if (!section) return std::unexpected(std::move(section.error()));
  // Taking the fallback from a default ActivityConfig keeps the default value in one place.
  auto strip = section->boolean("strip", ActivityConfig{}.strip);
  if (!strip) return std::unexpected(std::move(strip.error()));
  return ActivityConfig{*strip};
}

Result<void> write_activity_config(AppState& state, const ActivityConfig& config) {
  return settings::commit_config_value(state, "activity", "strip", toml::Value(config.strip));
}

}  // namespace tovel
