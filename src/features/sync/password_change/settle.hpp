#pragma once
// Bringing this device's keys back into agreement with the account after a master-password
// change: finishing or letting go a change left open here when the user signs in or unlocks,
// adopting vault roots another device re-wrapped, and noticing after a round that the password
// was changed elsewhere.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// The relay reads of the settling under the session retry, each taking the client lock itself.
Result<std::optional<KitSeedRecord>> get_kit_seed_with_session(SharedRelayClient& shared, AccountStore& store,
                                                               const Clock& clock = system_clock(),
                                                               const RelayPacing& pacing = {});
Result<std::optional<RootRecord>> get_root_record_with_session(SharedRelayClient& shared, AccountStore& store,
                                                               const RootId& root, const Clock& clock = system_clock(),
                                                               const RelayPacing& pacing = {});

// Whether an open change whose rows are all put and open under `key` may be finished: the relay
// shows this change's kit seed (or, without a staged seed, the kit's current seed opens under the
// key). Without a kit only a sign-in answers true, since only its login has just shown that the
// relay takes the entered password; at unlock the relay may not have flipped yet.
Result<bool> resume_password_change(SharedRelayClient& shared, AccountStore& store, const Key32& key,
                                    bool at_sign_in, const Clock& clock = system_clock(),
                                    const RelayPacing& pacing = {});

struct SettleInput {
  SharedRelayClient& shared;
  SyncDb& sync;
  SessionKeys& session_keys;
  AccountStore& store;
  std::string_view email;
  // Derived from the password just entered.
  const AccountCredential& credential;
  bool at_sign_in = false;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};
// Finishes an open change the entered password belongs to, or at sign-in lets it go when the
// account already moved to its password through another change. Store failures are returned.
Result<void> settle_password_change_at_sign_in(const SettleInput& input);
// Settles as above; when that finished this device's own open change, the vaults the change
// re-wrapped, else none. A round that ran while the change was open saw the relay's roots
// re-wrapped and took it for a change made elsewhere; for these vaults that no longer holds.
Result<std::vector<std::string>> settle_password_change_naming_vaults(const SettleInput& input);

// Whether the wrapped root opens under the key; the opened key is wiped.
bool open_relay_rewrapped_root(const Key32& key, const RootId& root, sync_protocol::ByteView wrapped_root);

struct AdoptInput {
  SharedRelayClient& shared;
  AccountStore& store;
  SyncDb& sync;
  const Key32& key;
  std::optional<VaultId> current_generation;
  std::string_view local_vault_id;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};
// Takes in the relay's root when only it opens under the key; returns the generation key when the
// adopted root names the caller's current generation. Never fails: what goes wrong is logged and
// the vault keeps its previous state.
std::optional<Key32> adopt_rewrapped_root(const AdoptInput& input);

// What the classification reads and writes outside this feature: the scheduler's memory of each
// vault's last conclusive classification (monotonic) and the sync state's flag.
class PasswordChangeClassification {
 public:
  virtual ~PasswordChangeClassification() = default;
  virtual Result<std::optional<std::chrono::steady_clock::time_point>> last_classified(std::string_view vault) = 0;
  virtual Result<void> record_classified(std::string_view vault, std::chrono::steady_clock::time_point when) = 0;
  virtual Result<void> set_password_changed_elsewhere(std::string_view vault, bool flag) = 0;
};

inline constexpr std::chrono::seconds kClassificationInterval{86'400};

struct ClassifyInput {
  PasswordChangeClassification& memory;
  SessionKeys& session_keys;
  const SyncConfig& config;
  SyncDb& sync;
  AccountStore& store;
  SharedRelayClient& shared;
  std::string_view local_vault_id;
  std::chrono::steady_clock::time_point now;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};
// After a vault's round: raises the flag when the relay's root no longer opens under the account
// key this device holds, clears it when it does. Only a conclusive answer is remembered, so a
// failed attempt is retried on the next round.
void classify_password_change(const ClassifyInput& input);

}  // namespace tovel::sync
