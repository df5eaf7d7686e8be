/*
 * Both commands do no device work themselves: each sends a tagged request to the sync thread,
 * waits, and passes the Result back. The retire command's actor text travels unparsed inside
 * RetireDeviceArguments, so a malformed id is not refused at this point.
 */
#include "features/sync/devices/commands/device_commands.hpp"

#include <memory>
#include <utility>

#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/device_rows.hpp"

namespace tovel::sync {

Result<Json> sync_refresh_devices(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRefreshDevicesTag);
}

Result<Json> sync_retire_device(std::string actor, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRetireDeviceTag, std::make_unique<RetireDeviceArguments>(std::move(actor)));
}

void register_device_commands(CommandTable& table) {
  table.add("sync_refresh_devices", CommandRun::Spawned, {"scheduler"}, &sync_refresh_devices);
  table.add("sync_retire_device", CommandRun::Spawned, {"actor", "scheduler"}, &sync_retire_device);
}

}  // namespace tovel::sync
