// What the poll and the sweep walk share inside the incoming leg: the round, the registry state,
// the vault's resident pages (the resident-pages lock is held by the leg), the relay session, the
// leg's late-effects accumulator, and the calls into lanes this exchange hands work to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/registry/late_effects.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

// Steps the poll and the sweep hand to other lanes, filled by the round; an empty hook is a step
// that lane does not take yet.
struct IncomingHooks {
  // The first POST /sync batch of the poll's legs; empty sends every leg.
  std::function<Result<std::vector<batch::PageRequest>>(std::vector<batch::PageRequest> legs)> first_batch;
  // The relay's vector for a resident page the poll hears of, confirming own frames it holds.
  std::function<Result<void>(PageState& page, const VersionVector& server_vv)> confirm_pushed_frames;
  // The sweep's asset register records.
  std::function<Result<void>(const batch::AssetResponse& assets)> apply_asset_registers;
};

struct IncomingScope {
  const RoundContext& context;
  RoundState& round;
  RegistryState& registry;
  ResidentPages& pages;
  ResidencyBudget budget;
  RelayVaultContext& relay;
  LateEffects& effects;
  RandomBytes& random;
  const IncomingHooks& hooks;
  // Page states this exchange applied frames to that the store has not taken yet: on a failure
  // they are marked stale, so the next use restores them from the store.
  std::set<PageId> unstored;

  KeyView key() const { return context.generation_key.view(); }
  const std::string& local_id() const { return context.local_id(); }
  SyncDb& db() const { return context.sync_db(); }
  PageRestore restore() const { return {context.synced_vault, context.device_actor, key()}; }
  // Marks every unstored page state stale and forgets them.
  void mark_unstored_stale();
};

// The registry's report: its frontier with this device's own seqs 1 .. next seq - 1 in it.
VersionVector registry_report(const RegistryState& state);

// "{what} did not advance: the relay returned {got} at or behind {previous}".
AppError cursor_not_advanced(std::string_view what, std::string_view got, std::string_view previous);

// A page's mapping decides where a page the relay holds goes: repair when mapped, else onboarding.
Result<void> classify_page(SyncDb& db, std::string_view local_id, const PageId& page, std::set<PageId>& repair,
                           std::set<PageId>& onboarding);

}  // namespace tovel::sync
