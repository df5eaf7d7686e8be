#pragma once
// `sync_refresh_devices` and `sync_retire_device`: thin commands over the sync thread's requests.

#include <string>

#include "features/sync/scheduler/scheduler.hpp"
#include "kernel/command/command.hpp"

namespace tovel::sync {

Result<Json> sync_refresh_devices(SyncScheduler& scheduler);
Result<Json> sync_retire_device(std::string actor, SyncScheduler& scheduler);

void register_device_commands(CommandTable& table);

}  // namespace tovel::sync
