#pragma once
// What a lineage transition's resolution works with and what it answers. Every step that fails
// answers its error instead, leaving the stored record as written last: it is the resume point.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// No transition was open; it was carried out or settled (the round may go on); it stays open and
// the vault's stores must not be used yet.
enum class TransitionOutcome : std::uint8_t { NothingPending, Handled, StillPending };

// The durable points a resolution passes after its staging, in order; a test may stop after each
// as a crash would.
enum class TransitionStep : std::uint8_t { RelayCommitted, StoreRewritten, AccountRowWritten };

struct TransitionContext {
  SharedRelayClient& relay;
  SyncDb& sync;
  UnlockedKeys& keys;
  AccountStore& store;
  SyncState& state;
  AppState& config;
  std::string local_vault_id;
  sync_protocol::KeyView account_key;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
  // Test hook: true stops the resolution right after the step, failing it.
  std::function<bool(TransitionStep)> stop;
};

// "the lineage transition was stopped after <step>" when the hook asks for it.
Result<void> stop_point(const TransitionContext& c, TransitionStep step);

}  // namespace tovel::sync
