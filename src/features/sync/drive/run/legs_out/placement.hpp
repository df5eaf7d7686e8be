// The round's outgoing legs in their slots of the leg table, and the whole table as the running
// program's rounds use it.
#pragma once

#include "features/sync/drive/run/legs_out/frontier.hpp"
#include "features/sync/drive/run/legs_out/projection.hpp"
#include "features/sync/drive/run/prep/prep_hooks.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// The projection, reading the pass's registry state and page map, and the frontier leg that closes
// the pass.
void place_outbound_legs(RoundLegs& legs, ProjectionHooks projection_hooks = {});

// Every leg in its slot: local ingest, the registry restore and incoming leg (its sweep applying
// the register records of attachments), the declined-work set with the drains, drain and push,
// projection, the asset and history legs and frontier, behind the prep leg (given what it takes
// from the application).
RoundLegs round_legs(PrepHooks prep = {});

}  // namespace tovel::sync
