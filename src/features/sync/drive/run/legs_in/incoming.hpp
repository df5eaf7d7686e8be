// The incoming leg of a round: with the resident pages and the relay client held for the whole leg,
// the registry stream's news and the pages that changed on the relay are brought in by a poll (or,
// on a first sync, a full fetch of the registry stream), followed by a sweep walk when one is owed.
// A registry the vault's key cannot read is refused, never half applied. The closing steps sort
// failed pages into the drains, settle contest losers and give new notes their page identity.
#pragma once

#include <functional>

#include "features/sync/drive/batch_round/poll/incoming_scope.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/run/legs_in/registration.hpp"

namespace tovel::sync {

// Makes the registry's batch push over the leg's relay session, for pushing own registry frames
// the relay lacks again; the session, the registry and the effects outlive the push it makes.
using RegistryPushBinding =
    std::function<PushRegistryBatch(RelayVaultContext& relay, PushRegistry registry, LateEffects& effects)>;

// The hooks a round's incoming leg runs with: the poll's first batch cut by the batching caps, own
// frames confirmed against the relay's vectors, and own registry frames pushed again through
// `registry_push` (skipped without one). The asset registers stay with their lane. A set member of
// `overrides` takes the place of the round's own.
IncomingHooks round_incoming_hooks(const RoundContext& context, RelayVaultContext& relay, RegistryState& registry,
                                   LateEffects& effects, RandomBytes& random, const RegistryPushBinding& registry_push,
                                   IncomingHooks overrides = {});

struct IncomingLegInputs {
  RegistryState& registry;
  bool first_sync = false;
  IncomingHooks overrides;  // members that replace the round's own hooks
  RandomBytes* random = nullptr;  // the operating system's source when none
  RegistryPushBinding registry_push;
};

Result<LegFlow> run_incoming_leg(const RoundContext& context, RoundState& round, IncomingLegInputs& inputs);

// The leg-table forms. The registry restore leaves the round's registry state in the pass; the
// incoming leg takes it from there. `random` is the operating system's source when none.
Leg make_registry_restore_leg();
Leg make_incoming_leg(IncomingHooks overrides = {}, RandomBytes* random = nullptr, RegistryPushBinding registry_push = {});
// Both in their slots of the table.
void place_incoming_legs(RoundLegs& legs, IncomingHooks overrides = {}, RandomBytes* random = nullptr,
                         RegistryPushBinding registry_push = {});

}  // namespace tovel::sync
