// The incoming leg of a round: with the resident pages and the relay client held for the whole leg,
// the registry stream's news and the pages that changed on the relay are brought in by a poll (or,
// on a first sync, a full fetch of the registry stream), followed by a sweep walk when one is owed.
// A registry the vault's key cannot read is refused, never half applied. The closing steps sort
// failed pages into the drains, settle contest losers, run the late effects and give new notes
// their page identity.
#pragma once

#include <map>
#include <string>

#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"
#include "features/sync/drive/run/legs_in/registration.hpp"

namespace tovel::sync {

// The hooks a round's incoming leg runs with: the poll's first batch cut by the batching caps and
// own frames confirmed against the relay's vectors. The asset registers stay with their lane. A
// set member of `overrides` takes the place of the round's own.
IncomingHooks round_incoming_hooks(const RoundContext& context, IncomingHooks overrides = {});

struct IncomingLegInputs {
  RegistryState& registry;
  bool first_sync = false;
  IncomingHooks overrides;  // members that replace the round's own hooks
  RandomBytes* random = nullptr;  // the operating system's source when none
  // What the local ingest committed this round, for the late effects; none when null.
  const std::map<std::string, std::uint64_t, std::less<>>* page_map = nullptr;
};

Result<LegFlow> run_incoming_leg(const RoundContext& context, RoundState& round, IncomingLegInputs& inputs);

// The leg-table forms. The registry restore leaves the round's registry state in the pass; the
// incoming leg takes it from there. `random` is the operating system's source when none.
Leg make_registry_restore_leg();
Leg make_incoming_leg(IncomingHooks overrides = {}, RandomBytes* random = nullptr);
// Both in their slots of the table.
void place_incoming_legs(RoundLegs& legs, IncomingHooks overrides = {}, RandomBytes* random = nullptr);

}  // namespace tovel::sync
