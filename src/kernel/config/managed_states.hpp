#pragma once
// Kernel types that commands take as managed state, declared once under their table names.
// Include this header instead of declaring them again in a feature's own file.

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/exhaustion.hpp"

TOVEL_MANAGED_STATE(tovel::AppState);
TOVEL_MANAGED_STATE(tovel::ExhaustionState);
