#pragma once
// SyncDb as managed state, under its table name, for the commands that take it.

#include "features/sync/db/sync_db.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::sync::SyncDb);
