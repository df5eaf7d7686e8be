// The editor, module and launch commands, and the registration of every settings command.
#include "features/settings/commands.hpp"
#include "features/settings/editor.hpp"
#include "features/settings/launch.hpp"
#include "features/settings/modules.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

// The command argument, the reply of `get_editor_config` and the value written to the file all use
// `kNewFileModeNames`, so changing a name there changes all three and leaves older stored values
// unrecognised.
template <>
struct ArgTraits<NewFileMode> {
  static constexpr std::string_view type_name = "value";
  static std::expected<NewFileMode, std::string> decode(const Json& v) {
    return settings::decode_name<NewFileMode>(v, kNewFileModeNames);
  }
};

// Shares `kLaunchPreferenceNames` with the reader and the writer of the setting, so the command
// takes the same spellings as the file.
template <>
struct ArgTraits<LaunchPreference> {
  static constexpr std::string_view type_name = "value";
  static std::expected<LaunchPreference, std::string> decode(const Json& v) {
    return settings::decode_name<LaunchPreference>(v, kLaunchPreferenceNames);
  }
};

// `set_modules_config`'s argument: an object whose optional boolean members `journal`, `tasks` and
// `voice` count as true when missing (other members are ignored), or an array of up to three booleans
// in that order.
template <>
struct ArgTraits<ModulesConfig> {
  static constexpr std::string_view type_name = "value";
  static std::expected<ModulesConfig, std::string> decode(const Json& v) {
    ModulesConfig config;
    // `slots` and `names` are matched by index, and the array form uses the same index. Reordering
    // one without the other would store a value under the wrong switch.
    bool* slots[] = {&config.journal, &config.tasks, &config.voice};
    constexpr std::string_view names[] = {"journal", "tasks", "voice"};
    if (v.is_object()) {
      for (std::size_t i = 0; i < 3; ++i) {
        auto it = v.find(names[i]);
        if (it == v.end()) continue;
        if (!it->is_boolean()) return std::unexpected(detail::invalid_type(*it, "a boolean"));
        *slots[i] = it->get<bool>();
      }
      return config;
    }
    if (v.is_array()) {
      // The length is checked before the loop because `slots` has three entries. An empty array
      // leaves all three switches on, and `[false]` turns off only the journal.
      if (v.size() > 3) {
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected at most 3 elements");
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_boolean()) return std::unexpected(detail::invalid_type(v[i], "a boolean"));
        *slots[i] = v[i].get<bool>();
      }
      return config;
    }
    // Reached by anything that is neither an object nor an array, including null, so a null
    // argument does not mean the defaults.
    return std::unexpected(detail::invalid_type(v, "struct ModulesConfig"));
  }
};

namespace {

// --- editor ---

Result<Json> get_editor_config(AppState& state) {
  // The read is strict: one malformed value fails the command, and no partial reply is built.
  auto config = read_editor_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  Json reply = Json::object();
  reply["new_file_mode"] = std::string(new_file_mode_name(config->new_file_mode));
  reply["auto_pair_enabled"] = config->auto_pair_enabled;
  reply["paste_html_convert"] = config->paste_html_convert;
  reply["formatting_bar"] = config->formatting_bar;
  reply["empty_line_hint"] = config->empty_line_hint;
  return reply;
}

Result<void> set_new_file_mode(NewFileMode mode, AppState& state) {
  // The mode is stored by name rather than by number, so the file does not depend on the numeric
  // values of the enumerators.
  return write_editor_value(state, "new_file_mode", toml::Value(new_file_mode_name(mode)));
}

Result<void> set_auto_pair_enabled(bool enabled, AppState& state) {
  return write_editor_value(state, "auto_pair_enabled", toml::Value(enabled));
}

Result<void> set_paste_html_convert(bool enabled, AppState& state) {
  return write_editor_value(state, "paste_html_convert", toml::Value(enabled));
}

Result<void> set_formatting_bar(bool enabled, AppState& state) {
  return write_editor_value(state, "formatting_bar", toml::Value(enabled));
}

Result<void> set_empty_line_hint(bool enabled, AppState& state) {
  return write_editor_value(state, "empty_line_hint", toml::Value(enabled));
}

Result<bool> toggle_formatting_bar_command(AppState& state) { return toggle_formatting_bar(state); }

// --- modules ---

Result<Json> get_modules_config(AppState& state) {
  // Uses the strict read, so the front end gets an error for a malformed switch, whereas
  // `read_open_at_launch` would treat the same switch as on.
  auto config = read_modules_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  Json reply = Json::object();
  reply["journal"] = config->journal;
  reply["tasks"] = config->tasks;
  reply["voice"] = config->voice;
  return reply;
}

// All three switches are replaced. One left out of the argument was already decoded as true, so
// `{"tasks": false}` stores journal and voice as true whatever the file held; a caller that wants
// to keep them must send them.
Result<void> set_modules_config(ModulesConfig config, AppState& state) { return write_modules_config(state, config); }

// Its row takes no managed state: the configuration store and the voice floor flag are reached
// through the application.
Result<std::vector<std::string>> get_disabled_commands(AppHandle& app) {
  // The store is looked up at run time here, so its absence has to be handled as an error; the
  // other handlers receive it as a parameter.
  auto state = app.states().get<AppState>();
  if (!state) return std::unexpected(AppError::config("the configuration store is not available"));
  // A malformed switch fails the whole request instead of giving a list that assumes the module is
  // on.
  auto config = read_modules_config(*state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto floor = app.states().get<VoiceFloor>();
  // The null test comes first, so an unregistered flag is not dereferenced. With all three
  // switches on and `floor_met` false, the list holds just `voice.record`; with no flag registered
  // it is empty.
  return disabled_commands(*config, !floor || floor->floor_met);
}

// --- launch ---

Result<Json> get_open_at_launch(AppState& state) {
  auto launch = read_open_at_launch(state);
  if (!launch) return std::unexpected(std::move(launch.error()));
  Json reply = Json::object();
  // The two values differ in one case: with the journal stored but its module off, the reply has
  // `preference` "journal" and `resolved` "last_session". Sending both lets the front end show the
  // stored choice along with the one in effect.
  reply["preference"] = std::string(launch_preference_name(launch->preference));
  reply["resolved"] = std::string(launch_preference_name(launch->resolved));
  return reply;
}

// Choosing the journal while its module is off is accepted; the choice takes effect without
// another write once the module is on.
Result<void> set_open_at_launch(LaunchPreference preference, AppState& state) {
  return write_open_at_launch(state, preference);
}

}  // namespace

void register_editor_commands(CommandTable& table) {
  constexpr auto in_place = CommandRun::InPlace;
  // The names in braces follow the handler's parameters in order, as in `{"mode", "state"}` for a
  // `NewFileMode` and an `AppState&`. When a handler's parameters change, its row has to change
  // with them.
  table.add("get_editor_config", in_place, {"state"}, &get_editor_config);
  table.add("set_new_file_mode", in_place, {"mode", "state"}, &set_new_file_mode);
  table.add("set_auto_pair_enabled", in_place, {"enabled", "state"}, &set_auto_pair_enabled);
  table.add("set_paste_html_convert", in_place, {"enabled", "state"}, &set_paste_html_convert);
  table.add("set_formatting_bar", in_place, {"enabled", "state"}, &set_formatting_bar);
  table.add("toggle_formatting_bar", in_place, {"state"}, &toggle_formatting_bar_command);
  table.add("set_empty_line_hint", in_place, {"enabled", "state"}, &set_empty_line_hint);
}

void register_modules_commands(CommandTable& table) {
  constexpr auto in_place = CommandRun::InPlace;
  table.add("get_modules_config", in_place, {"state"}, &get_modules_config);
  table.add("set_modules_config", in_place, {"config", "state"}, &set_modules_config);
  // Names only `app`, matching the handler's single `AppHandle&` parameter.
  table.add("get_disabled_commands", in_place, {"app"}, &get_disabled_commands);
}

void register_launch_commands(CommandTable& table) {
  constexpr auto in_place = CommandRun::InPlace;
  table.add("get_open_at_launch", in_place, {"state"}, &get_open_at_launch);
  // The argument is called `openAtLaunch`, while the key in the file is `open_at_launch`; renaming
  // one does not rename the other.
  table.add("set_open_at_launch", in_place, {"openAtLaunch", "state"}, &set_open_at_launch);
}

// One call fills the table with all four groups, so a new group of settings commands can be added
// here without touching the caller.
void register_settings_commands(CommandTable& table) {
  register_appearance_commands(table);
  register_editor_commands(table);
  register_modules_commands(table);
  register_launch_commands(table);
}

}  // namespace tovel
