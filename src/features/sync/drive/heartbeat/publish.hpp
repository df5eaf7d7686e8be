#pragma once
// This device's sealed heartbeat: after every round the vault's claim (what it holds of the vault's
// registry and pages) is refreshed, and the claims of all vaults go to the relay's slot for this
// device unless nothing changed and the last one is recent.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Unchanged claims are sent again only once this many seconds passed since the last seq.
inline constexpr std::uint64_t kHeartbeatResendSecs = 21'600;

// Refreshes the vault's entry of `vault_claims`: removed after a failed round or without the vault's
// id or key; otherwise built from the frontier check's outcome (consumed) or from the store.
Result<void> refresh_vault_claim(SyncDb& db, UnlockedKeys& unlocked, SyncState& state, std::string_view local_id,
                                 ActorId actor, bool round_succeeded);

// Sends one sealed body (nonce, then ciphertext); the relay's `put_seq`.
using AttestationPut = std::function<Result<std::uint64_t>(std::span<const std::uint8_t> body)>;

// The send half: the claims of all vaults, skipped when equal to the last ones within the resend
// interval; an oversized body is logged and recorded on the vault and counts as success.
Result<void> send_heartbeat(SyncState& state, std::string_view local_id, ActorId actor,
                            sync_protocol::KeyView attestation_key, sync_protocol::RandomBytes& random,
                            std::uint64_t now_secs, const AttestationPut& put);

struct PublishInputs {
  SharedRelayClient& relay;
  SyncDb& db;
  UnlockedKeys& unlocked;
  AccountStore& account;
  SyncState& state;
  sync_protocol::KeyView attestation_key;
  sync_protocol::KeyView account_write;
  std::string_view local_id;
  bool round_succeeded = false;
  std::uint64_t now_secs = 0;
  const Clock& clock;
  sync_protocol::RandomBytes& random;
};

Result<void> publish_heartbeat(const PublishInputs& in);

}  // namespace tovel::sync
