/*
 * Fills the leg table by storing one callable per slot, each indexed by its LegSlot value. The
 * callables get the context, round state and pass data only when they run, so building the table
 * touches no vault. The incoming slot is given a variant that hands asset records to the same
 * function the asset lane declares.
 */
#include "features/sync/drive/run/legs_out/placement.hpp"

#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/batch_round/drain/drain.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/legs_in/declined.hpp"
#include "features/sync/drive/run/legs_in/incoming.hpp"
#include "features/sync/drive/run/legs_lanes/lanes.hpp"
#include "features/sync/drive/run/prep/prep.hpp"

namespace tovel::sync {

void place_outbound_legs(RoundLegs& legs, ProjectionHooks projection_hooks) {
  legs[static_cast<std::size_t>(LegSlot::Projection)] =
      [hooks = std::move(projection_hooks)](const RoundContext& context, RoundState& state,
                                            PassData& pass) -> Result<LegFlow> {
    // Looked up when the leg runs, not when it is placed, so it sees what this pass holds; null
    // counts as 0 pending bytes.
    const auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
    const ProjectionInputs inputs{registry != nullptr ? estimate_page_push_bytes(*registry) : 0,
                                  &pass_page_map(pass), hooks};
    return project_pages(context, state, inputs);
  };
  legs[static_cast<std::size_t>(LegSlot::Frontier)] = make_frontier_leg();
}

namespace {

// The incoming leg with the sweep's register records applied as the asset leg applies the poll's.
Leg incoming_leg_with_asset_registers() {
  return [](const RoundContext& context, RoundState& round, PassData& pass) -> Result<LegFlow> {
    IncomingHooks overrides;
    // Capturing the context by reference holds because the leg is built and called within this
    // same call.
    overrides.apply_asset_registers = [&context](const batch::AssetResponse& assets) -> Result<void> {
      auto noticed = apply_round_asset_registers(context, assets);
      // Two layers of result become one: a notice that could not be recorded wins, otherwise the
      // application's own result is passed on.
      if (!noticed) return std::unexpected(std::move(noticed.error()));
      return *noticed;
    };
    return make_incoming_leg(std::move(overrides))(context, round, pass);
  };
}

}  // namespace

RoundLegs round_legs(PrepHooks prep) {
  RoundLegs legs;
  place_prep_leg(legs, std::move(prep));
  place_inbound_legs(legs, relay_page_blob_fetch());
  place_incoming_legs(legs);
  // Must come after place_incoming_legs, so that this variant is what stays in the slot whatever
  // that call put there.
  legs[static_cast<std::size_t>(LegSlot::Incoming)] = incoming_leg_with_asset_registers();
  place_drain_and_push_leg(legs);
  place_outbound_legs(legs);
  legs[static_cast<std::size_t>(LegSlot::Asset)] = [](const RoundContext& context, RoundState& round,
                                                      PassData&) { return run_asset_leg(context, round); };
  legs[static_cast<std::size_t>(LegSlot::History)] = [](const RoundContext& context, RoundState& round,
                                                        PassData&) { return run_history_leg(context, round); };
  return legs;
}

}  // namespace tovel::sync
