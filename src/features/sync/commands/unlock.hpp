#pragma once
// Unlocking with the master password after a restart: the account key pair is derived once,
// checked against every synced vault's stored data key, each vault's generation key and history key
// seated in memory, and the pair cached for silent unlock. Beside it the readers through which
// every other request gets the account key without a password.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kUnlockTag = 15;
inline constexpr std::string_view kUnverifiedUnlockWarning =
    "Password stored, but it could not be verified against any synced vault yet.";

struct UnlockArguments final : RequestArguments {
  explicit UnlockArguments(SecretBytes p) : password(std::move(p)) {}
  SecretBytes password;
};

// The wrapping key and the attestation key; the derivation's auth hash is not kept.
struct AccountKeyPair {
  Key32 wrapping_key;
  Key32 attestation_key;
};
// The pair from the normalised e-mail and the password, derived without a relay context.
Result<AccountKeyPair> derive_master_key(std::string_view email, std::string_view password, std::uint8_t kdf_version);

// Whether the vault's sync store file is there already: only such a vault takes part in a key
// check, since opening a missing store would create it.
bool has_sync_store(SyncDb& sync, std::string_view local_vault_id);

// The vault's held root, reconciled; none when it holds none or the read failed.
std::optional<HeldRoot> seat_vault_history_key(SyncDb& sync, AccountStore& account, std::string_view local_vault_id,
                                               const VaultId& generation);

struct SessionKeysState {
  bool cached = false;
  std::optional<Key32> attestation_key;  // only while cached
};
// Whether the configured account's key pair is cached within the key lifetime (no e-mail: not
// cached); the wrapping key is not handed out.
Result<SessionKeysState> read_session_keys_state(SessionKeys& keys, AppState& config, std::uint64_t now_secs);

struct UnlockInput {
  SharedRelayClient& shared;
  SyncDb& sync;
  UnlockedKeys& unlocked;
  SessionKeys& session_keys;
  AccountStore& store;
  SyncState& state;
  AppState& config;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  // The password check's own client.
  std::function<RelayAgentParts()> fresh_agent;
  RelayPacing pacing{};
};

struct UnlockReply {
  bool verified = false;
  std::optional<std::string> warning;
  nlohmann::ordered_json to_json() const;
};

Result<UnlockReply> handle_unlock_request(std::string_view password, const UnlockInput& input);

DispatchRow unlock_row();

// `sync_unlock`.
Result<nlohmann::ordered_json> sync_unlock(std::string master_password, SyncScheduler& scheduler);

}  // namespace tovel::sync
