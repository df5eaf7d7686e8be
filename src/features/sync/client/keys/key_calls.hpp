#pragma once
// The account key epoch and the recovery-kit seed record on the relay, and the session retry of
// the re-wrap of the account's roots after a reset.

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct KeyEpochStatus {
  std::uint64_t key_epoch = 0;
  bool changing = false;
};
struct KeyEpochBegun {
  std::uint64_t key_epoch = 0;
};
struct KitSeedRecord {
  std::vector<std::uint8_t> blob;
  std::uint64_t kit_generation = 0;
  // {"blob":[…],"kit_generation":N}
  std::string serialize() const;
};

using KeyEpochStart = std::variant<KeyEpochBegun, WrapRefusal>;
struct KitSeedStored {};
using KitSeedWrite = std::variant<KitSeedStored, WrapRefusal>;

// On a client the caller holds.
Result<KeyEpochStatus> get_key_epoch(RelayClient& client, const RelayPacing& pacing = {});
// None when the relay holds no kit seed for the account.
Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client, const RelayPacing& pacing = {});
// Fenced by the client's `declared_key_epoch`, which the caller sets under the same lock.
Result<KitSeedWrite> put_kit_seed(RelayClient& client, const KitSeedRecord& record, CapabilityText& account_write,
                                  const RelayPacing& pacing = {});
Result<KitSeedWrite> put_kit_seed(RelayClient& client, const KitSeedRecord& record,
                                  sync_protocol::KeyView account_write, const RelayPacing& pacing = {});
// Takes the client lock itself, across its re-issues.
Result<KeyEpochStart> begin_key_epoch(SharedRelayClient& shared, sync_protocol::KeyView auth_hash,
                                      const RelayPacing& pacing = {});

// What a reset handler gives the re-wrap.
struct ResetRewrapContext {
  SessionKeys& session_keys;
  const SyncConfig& config;
  AccountStore& store;
  SharedRelayClient& shared;
  const Clock& clock;
};
// The re-wrap of the account's roots under the unlocked account key.
using RewrapRoots = std::function<Result<void>(const sync_protocol::Key32& account_key)>;
// The unlocked account key, then the step under the session retry. The key's copy is held in
// `key` and wiped there before the call returns; the first form keeps it on its own stack.
Result<void> run_reset_rewrap(const ResetRewrapContext& context, const RewrapRoots& rewrap_roots_after_reset,
                              const RelayPacing& pacing = {});
Result<void> run_reset_rewrap(const ResetRewrapContext& context, const RewrapRoots& rewrap_roots_after_reset,
                              sync_protocol::Key32& key, const RelayPacing& pacing = {});

}  // namespace tovel::sync
