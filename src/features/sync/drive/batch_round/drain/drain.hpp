#pragma once
// The round's drain and push leg: the road by which local edits reach the relay. Every page holding
// own frames the relay has not confirmed is pushed, 64 pages' resident state at a time, in as few
// POST /sync pushes as the batching caps allow, and each page's answer is settled (confirmation,
// a straggler's compaction, a refusal kept with its reason, the acknowledged report, a snapshot the
// relay lacks). Then the owed snapshots go up, this device's journaled registry frames are shipped,
// and the late-effects drain always runs last, whatever happened before. Between the steps the
// round's budget and the vault's identity are checked.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/late_effects/pass.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// Pages' resident state the push holds at a time; residency is trimmed after each chunk.
inline constexpr std::size_t kPushChunkPages = 64;

// What the leg runs with in place of parts that live elsewhere.
struct DrainPushHooks {
  // Stands in for the owed-snapshot upload, called with the relay client held, the write capability
  // derived and the registry position read afresh. None: `upload_owed_snapshots` itself.
  std::function<Result<void>(const RoundContext&, RelayVaultContext&, std::uint64_t registry_at,
                             std::span<const PageId> owed)>
      upload_owed_snapshots;
  // The compaction leg, run before the registry frames ship, with both locks held. None:
  // `run_compaction_leg` itself.
  std::function<Result<void>(const RoundContext&, RoundState&, ResidentPages&, RelayVaultContext&,
                             std::uint64_t registry_at)>
      run_compaction;
  // Adopting the compaction a straggler names; `adopt_compaction` through the round's relay when
  // empty.
  IntakeHooks intake;
  RandomBytes* random = nullptr;  // the operating system's source when none
};

struct DrainPushInputs {
  RegistryState& registry;
  const PageMap* page_map = nullptr;  // passed through to the late-effects drain; empty when null
  bool first_sync = false;
  DrainPushHooks hooks;
};

// The pages holding own frames above their confirmed mark (or their reship mark when lower), the
// registry's excepted, by page id.
Result<std::vector<PageId>> unconfirmed_pages(SyncDb& db, std::string_view local_id, ActorId actor);

Result<LegFlow> drain_and_push_pages(const RoundContext& context, RoundState& round, DrainPushInputs& inputs);

// The leg in its slot of the table: it takes the registry state the registry restore left in the
// pass, and the pass's page map.
Leg make_drain_and_push_leg(DrainPushHooks hooks = {});
void place_drain_and_push_leg(RoundLegs& legs, DrainPushHooks hooks = {});

}  // namespace tovel::sync
