/*
 * Loads and stores the three module switches and derives from them which key map commands are
 * unavailable. The strict read hands a malformed switch back as an error, while the tolerant read
 * logs it and still gives a usable answer. The disabled list comes from testing each registered
 * command against the gate table, then adding the voice floor's effect.
 */
#include "features/settings/modules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "components/keymap/registry.hpp"
#include "features/settings/section.hpp"
#include "kernel/log/log.hpp"

namespace tovel {

namespace {

constexpr std::string_view kTarget = "tovel::settings::modules";

// The order matters for the array form: `modules = [true, false]` sets journal on and tasks off,
// and leaves voice absent, hence on.
constexpr std::array<std::string_view, 3> kFields = {"journal", "tasks", "voice"};

settings::SectionShape modules_shape() { return {kModulesKey, kFields}; }

enum class Module { Journal, Tasks, Voice };

// The key map commands that belong to a module. Every other command stays available whatever the
// switches.
struct GatedCommand {
  std::string_view id;
  Module module;
};
// The size is written out, so a new row needs a higher count. A count above the number of rows
// would leave an entry with an empty id tied to the first enumerator.
constexpr std::array<GatedCommand, 10> kGatedCommands = {{
    {"voice.record", Module::Voice},
    {"app.journal", Module::Journal},
    {"app.tasks", Module::Tasks},
    {"tasks.next", Module::Tasks},
    {"tasks.previous", Module::Tasks},
    {"tasks.extendNext", Module::Tasks},
    {"tasks.extendPrevious", Module::Tasks},
    {"tasks.cycleState", Module::Tasks},
    {"tasks.toggleSelected", Module::Tasks},
    {"tasks.clearSelection", Module::Tasks},
}};

bool module_on(const ModulesConfig& modules, Module module) {
  switch (module) {
    case Module::Journal: return modules.journal;
    case Module::Tasks: return modules.tasks;
    case Module::Voice: return modules.voice;
  }
  return true;
}

}  // namespace

Result<ModulesConfig> read_modules_config(AppState& state) {
  auto view = settings::read_config_section(state, modules_shape());
  if (!view) return std::unexpected(std::move(view.error()));
  ModulesConfig config;
  // Fields are checked in this order, so when both journal and voice are malformed the error names
  // journal.
  for (auto [field, slot] : {std::pair{"journal", &config.journal}, {"tasks", &config.tasks}, {"voice", &config.voice}}) {
    auto value = view->boolean(field, true);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  return config;
}

ModulesConfig modules_config_or_default(AppState& state) {
  ModulesConfig config;
  auto view = settings::read_config_section(state, modules_shape());
  if (!view) {
    log::warn(kTarget, "the modules section cannot be read; treating every module as on", {{"err", view.error().message()}});
    return config;
  }
  for (auto [field, slot] : {std::pair{"journal", &config.journal}, {"tasks", &config.tasks}, {"voice", &config.voice}}) {
    // The lenient read gives nothing for absent and malformed alike. Without this check a switch
    // that is simply missing would be logged as malformed.
    if (!view->find(field)) continue;
    if (auto value = view->lenient_boolean(field)) {
      *slot = *value;
    } else {
      log::warn(kTarget, "a module switch is not a boolean; treating that module as on", {{"key", field}});
    }
  }
  return config;
}

Result<void> write_modules_config(AppState& state, const ModulesConfig& config) {
  return settings::commit_config_edit(state, kModulesKey, [&](settings::SectionTable& table) -> Result<settings::EditOutcome> {
    for (auto [field, value] : {std::pair{"journal", config.journal}, {"tasks", config.tasks}, {"voice", config.voice}}) {
      // A failed assignment ends the edit with an error, so switches already set in the working
      // copy are not committed either.
      if (auto r = table.set(field, toml::Value(value)); !r) return std::unexpected(std::move(r.error()));
    }
    return settings::EditOutcome::Changed;
  });
}

bool module_allows_command(const ModulesConfig& modules, std::string_view command_id) {
  for (const auto& gated : kGatedCommands)
    if (gated.id == command_id) return module_on(modules, gated.module);
  return true;
}

std::vector<std::string> disabled_commands(const ModulesConfig& modules, bool voice_floor_met) {
  std::vector<std::string> out;
  for (const keymap::KeymapCommand& command : keymap::registry())
    if (!module_allows_command(modules, command.id)) out.emplace_back(command.id);
  // The search prevents a duplicate when the switched-off voice module has already put the command
  // in the list. With voice on and the floor unmet, it is appended last.
  if (!voice_floor_met && std::find(out.begin(), out.end(), "voice.record") == out.end()) out.emplace_back("voice.record");
  return out;
}

}  // namespace tovel
