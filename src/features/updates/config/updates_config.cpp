/*
 * Loads and edits the [updates] section through the settings library. The readers fetch the
 * section and pick typed values from it; the writers give `commit_config_edit` a function that
 * changes the table and reports the outcome. Both writers set `seen_version` through
 * `move_seen_forward`, which compares against the table being edited and not against an earlier
 * read, so the version does not go back.
 */
#include "features/updates/config/updates_config.hpp"

#include "features/settings/section.hpp"

namespace tovel::updates {

namespace {

constexpr std::string_view kSection = "updates";
constexpr std::string_view kFields[] = {"show_whats_new", "check", "seen_version"};
constexpr settings::SectionShape kShape{kSection, kFields};

// A missing value, one that is not a string and a text that does not parse all come out as no
// version, so `move_seen_forward` overwrites them instead of failing.
std::optional<ReleaseVersion> version_in(const std::optional<toml::Value>& value) {
  if (!value) return std::nullopt;
  const std::string* text = value->as_string();
  if (!text) return std::nullopt;
  return ReleaseVersion::parse(*text);
}

// Sets `seen_version` unless the table already holds a version at least as new.
Result<void> move_seen_forward(settings::SectionTable& table, const ReleaseVersion& version) {
  // With "0.66.0" held, a request for 0.65.0 leaves the table as it is and still counts as
  // success.
  if (auto held = version_in(table.get("seen_version")); held && *held >= version) return {};
  return table.set("seen_version", toml::Value(version.text()));
}

}  // namespace

Result<UpdatesConfig> load_updates_config(AppState& state) {
  auto section = settings::read_config_section(state, kShape);
  if (!section) return std::unexpected(std::move(section.error()));
  UpdatesConfig config;
  // The fallbacks come from a default `UpdatesConfig`, so the defaults are stated in the struct
  // alone.
  auto show = section->boolean("show_whats_new", config.show_whats_new);
  if (!show) return std::unexpected(std::move(show.error()));
  auto check = section->boolean("check", config.check);
  if (!check) return std::unexpected(std::move(check.error()));
  return UpdatesConfig{*show, *check};
}

Result<std::optional<ReleaseVersion>> read_seen_version(AppState& state) {
  auto section = settings::read_config_section(state, kShape);
  if (!section) return std::unexpected(std::move(section.error()));
  const toml::Value* value = section->find("seen_version");
  // An absent key is a success without a version; a value of the wrong type is an error here,
  // unlike in `version_in`.
  if (!value) return std::optional<ReleaseVersion>();
  const std::string* text = value->as_string();
  if (!text) {
    return std::unexpected(AppError::config("invalid type for " + section->field_path("seen_version") +
                                            ": expected a string, found " +
                                            std::string(settings::value_type_name(*value))));
  }
  return ReleaseVersion::parse(*text);
}

Result<void> write_updates_config(AppState& state, const UpdatesConfig& config, std::optional<ReleaseVersion> seen) {
  return settings::commit_config_edit(state, kSection, [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
    if (auto r = table.set("show_whats_new", toml::Value(config.show_whats_new)); !r) return std::unexpected(r.error());
    if (auto r = table.set("check", toml::Value(config.check)); !r) return std::unexpected(r.error());
    // Without a version to record, the edit leaves `seen_version` untouched.
    if (seen) {
      if (auto r = move_seen_forward(table, *seen); !r) return std::unexpected(r.error());
    }
    return settings::EditOutcome::Changed;
  });
}

Result<void> record_seen_version(AppState& state, const ReleaseVersion& version) {
  // Reading first spares an edit of the configuration when there is nothing to move. It also makes
  // a `seen_version` that is not a string an error here, where `write_updates_config` would
  // replace it.
  auto seen = read_seen_version(state);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (*seen && **seen >= version) return {};
  return settings::commit_config_edit(state, kSection, [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
    // Compares once more inside the edit, as the table may by now hold a newer version than the
    // one read above.
    if (auto r = move_seen_forward(table, version); !r) return std::unexpected(r.error());
    return settings::EditOutcome::Changed;
  });
}

}  // namespace tovel::updates
