/*
 * Connects the front end's update commands to the updater: each handler fetches what it needs from
 * the application's managed states, calls the flow, restart or status code, and turns the result
 * into JSON. The three action commands answer a failure as an update phase, whereas
 * get_update_status passes on an error result.
 */
#include "features/updates/install/update_commands.hpp"

#include "features/settings/ui_language.hpp"
#include "features/updates/check/update_check.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/updates/install/flow.hpp"
#include "features/updates/install/restart.hpp"
#include "features/updates/install/status.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/instance_lock.hpp"
#include "kernel/log/log.hpp"

namespace tovel::updates {

namespace {

Json start_download_command(AppHandle& app) {
  UpdateServices services = program_update_services(app);
  if (!services.state) return UpdatePhase::failed(FailureKind::Failed).to_json();
  return start_update_download(services).to_json();
}

// An exception from the install is logged and answered as a failed phase, so the front end gets
// the same shape of reply as for other failures.
Json install_update_command(AppHandle& app) {
  UpdateServices services = program_update_services(app);
  if (!services.state) return UpdatePhase::failed(FailureKind::Failed).to_json();
  try {
    return install_ready_update(services).to_json();
  } catch (const std::exception& e) {
    log::warn("tovel::features::updates", "the update install did not finish", {{"error", e.what()}});
    return UpdatePhase::failed(FailureKind::Failed).to_json();
  }
}

// Without updater state nothing can have been offered, hence NotOffered here where the other two
// commands answer Failed.
Json restart_command(AppHandle& app) {
  auto state = app.states().get<UpdatesState>();
  if (!state) return UpdatePhase::failed(FailureKind::NotOffered).to_json();
  // A missing RestartExit is not refused here; it reaches restart_to_update as a null pointer.
  auto exit = app.states().get<RestartExit>();
  return restart_to_update(*state, exit.get(), [] { write_restart_marker(); }).to_json();
}

Result<Json> get_update_status(AppState& state, UpdatesState& updates) {
  const UpdateBuild& build = update_build();
  auto language = read_ui_language(state, system_locales());
  if (!language) return std::unexpected(std::move(language.error()));
  // Filled by position, in the member order of StatusInputs. The origin and the language tag are
  // both strings, so swapping them would still compile.
  StatusInputs inputs{load_whats_new(), build.website_origin, std::string(ui_language_tag(language->second)),
                      unix_day(system_clock().now()), detect_install_owner()};
  return update_status(inputs, state, updates);
}

}  // namespace

// The names in braces follow the order of the handler's parameters. Only the status query runs in
// place; the actions are spawned, and the install is marked as blocking.
void register_update_install_commands(CommandTable& table) {
  table.add("get_update_status", CommandRun::InPlace, {"state", "updates"}, &get_update_status);
  table.add("start_update_download", CommandRun::Spawned, {"app"}, &start_download_command);
  table.add("restart_to_update", CommandRun::Spawned, {"app"}, &restart_command);
  table.add("install_update", CommandRun::SpawnedBlocking, {"app"}, &install_update_command);
}

}  // namespace tovel::updates
