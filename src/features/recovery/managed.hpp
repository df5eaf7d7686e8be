#pragma once
// The recovery feature's managed state under its table name.

#include "features/recovery/slots.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::recovery::RecoveryStore);
