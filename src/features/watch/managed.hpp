#pragma once
// The watcher's managed state under its table name.

#include "features/watch/mod.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::watch::WatchState);
