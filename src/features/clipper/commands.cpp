/*
 * Offers the front end one command that reports the Firefox connection and one that sets it up.
 * Both take the environment from the app's state, call the matching clipper function and turn its
 * status into the same JSON shape, while errors pass through unchanged.
 */
#include "features/clipper/commands.hpp"

#include "features/clipper/connection.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"

namespace tovel {

namespace {

Json status_json(const clipper::ClipperStatus& s) {
  return Json{{"state", clipper::clipper_state_name(s.state)},
              {"manifestPath", s.manifest_path},
              {"manifestPresent", s.manifest_present},
              {"dataRoot", s.data_root}};
}

// The environment the program started with; the vault services carry it, so that tests set HOME.
Env program_env(AppHandle& app) {
  auto services = app.states().get<vaults::VaultServices>();
  // Without registered vault services, the environment of the running process is used instead.
  return services ? services->env : Env::process();
}

Result<Json> cmd_clipper_firefox_status(AppHandle& app) {
  auto status = clipper::clipper_firefox_status(program_env(app));
  if (!status) return std::unexpected(std::move(status.error()));
  return status_json(*status);
}

Result<Json> cmd_clipper_connect_firefox(AppHandle& app) {
  auto status = clipper::clipper_connect_firefox(program_env(app));
  if (!status) return std::unexpected(std::move(status.error()));
  return status_json(*status);
}

}  // namespace

void register_clipper_commands(CommandTable& table) {
  // Both commands do file work, and connecting also writes, hence the blocking run mode.
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("clipper_firefox_status", kBlocking, {"app"}, &cmd_clipper_firefox_status);
  table.add("clipper_connect_firefox", kBlocking, {"app"}, &cmd_clipper_connect_firefox);
}

}  // namespace tovel
