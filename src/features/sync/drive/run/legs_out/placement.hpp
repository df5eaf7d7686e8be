// The round's outgoing legs in their slots of the leg table.
#pragma once

#include "features/sync/drive/run/legs_out/frontier.hpp"
#include "features/sync/drive/run/legs_out/projection.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// The projection, reading the pass's registry state and page map, and the frontier leg that closes
// the pass.
void place_outbound_legs(RoundLegs& legs, ProjectionHooks projection_hooks = {});

}  // namespace tovel::sync
