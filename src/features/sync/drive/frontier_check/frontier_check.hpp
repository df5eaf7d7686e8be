#pragma once
// The frontier check: with the relay client held, this device's view of every page it reports on
// (the registry stream and the live pages, each with the frontier it holds) is put to the relay in
// poll mode, window by window, at the registry cursor. Only when the relay answers at that very
// cursor, lists nothing as changed and holds each page at exactly the recorded frontier may the
// next heartbeat claim the vault's pages; the relay's frontiers are then written as the pages'
// confirmations. A window the relay does not answer in full is asked again at half its size.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

inline constexpr std::size_t kFrontierFirstWindow = 128;
// A window that comes back short is halved while it holds at least this many pages.
inline constexpr std::size_t kFrontierSmallestHalving = 9;

// What the check reads from the store before it asks anything.
struct FrontierInputs {
  ActorId actor = 0;
  // The registry's coordinates, the digest of the registry folded at them and its live pages.
  RegistryDigestRecord registry;
  // The registry stream (when it holds anything) and every live page the store reports on, each
  // with the frontier this device holds of it, in page order.
  std::map<PageId, VersionVector> reports;
};

Result<FrontierInputs> read_frontier_inputs(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                            ActorId actor, KeyView key);

// What a passed check leaves for the heartbeat (kept as the vault's entry of `frontier_outcomes`).
struct FrontierOutcome {
  RegistryDigestRecord registry;
  std::uint64_t through = 0;  // the registry cursor the frontiers were confirmed at
  std::map<PageId, VersionVector> pages;  // the relay's frontier of each page checked
  friend bool operator==(const FrontierOutcome&, const FrontierOutcome&) = default;
};

struct FrontierNotPassed {
  std::string reason;  // "verdict", "through moved", "changed", "coverage exhausted", "frontier mismatch"
  std::size_t chunk = 0;  // the window the judgement fell on
  friend bool operator==(const FrontierNotPassed&, const FrontierNotPassed&) = default;
};

using FrontierCheck = std::variant<FrontierOutcome, FrontierNotPassed>;

// `relay` is held by the caller for the whole check. A check that did not pass has been logged by
// `log_frontier_check_failed`; an error (the relay unreachable, the store failing) means the check
// did not complete.
Result<FrontierCheck> check_frontier(RelayVaultContext& relay, SyncDb& db, std::string_view local_id,
                                     const VaultId& vault, const FrontierInputs& inputs);

void log_frontier_check_failed(std::string_view local_id, const VaultId& vault, std::string_view reason,
                               std::size_t chunk);

}  // namespace tovel::sync
