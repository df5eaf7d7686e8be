/*
 * Puts two front-end commands into the command table. The export command parses the destination
 * first, then takes the time and the log folder from the app's states and hands all three to the
 * export, so a destination that cannot be parsed ends it before either state is asked for.
 */
#include "features/diagnostics/commands.hpp"

#include "features/diagnostics/log_export.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

namespace {

Result<void> export_diagnostics_log(std::string dest, AppHandle& app) {
  auto destination = diagnostics::parse_save_destination(dest);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Both states are optional here: without a registered clock the system clock serves, and without
  // vault services the log folder is resolved without their environment.
  const auto clock = app.states().get<Clock>();
  const auto now = clock ? clock->now() : system_clock().now();
  const auto services = app.states().get<vaults::VaultServices>();
  const auto log_dir = services ? resolve_logs_dir(services->env) : resolve_logs_dir();
  return diagnostics::export_diagnostics(log_dir, now, *destination);
}

// The window may ask for a trace of its scrolling; the core records none.
void arm_scroll_trace() {}

}  // namespace

void register_diagnostics_commands(CommandTable& table) {
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  table.add("export_diagnostics_log", kBlocking, {"dest", "app"}, &export_diagnostics_log);
  table.add("arm_scroll_trace", kBlocking, &arm_scroll_trace);
}

}  // namespace tovel
