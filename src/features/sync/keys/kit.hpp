#pragma once
// The recovery kit as the account holds it: the wrapped seed and the kit key, a root's kit wrap,
// the device's kit row, publishing the seed to the relay, and the reconciliation that decides whose
// kit is in force when the device and the relay may disagree.

#include <cstdint>
#include <optional>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The relay's seed against the device's own, both opened under the given wrapping key.
enum class SeedRelation : std::uint8_t { SameSeed, DifferentSeed, NoLocalSeed };

struct KitReconcileOutcome {
  enum class Kind : std::uint8_t { NoRecord, InAgreement, Adopted };
  Kind kind = Kind::NoRecord;
  SeedRelation relation = SeedRelation::NoLocalSeed;  // Adopted only
  std::uint64_t kit_generation = 0;                   // Adopted only
  friend bool operator==(const KitReconcileOutcome&, const KitReconcileOutcome&) = default;
};

struct KitPublishOutcome {
  bool adopted_instead = false;
  std::uint64_t kit_generation = 0;  // the adopted generation
  friend bool operator==(const KitPublishOutcome&, const KitPublishOutcome&) = default;
};

// Keeps the device's kit against a relay record that is older, does not open, or contradicts a
// seed this device published at the same generation (`KitSeedRefused`); otherwise adopts it.
Result<KitReconcileOutcome> reconcile_kit_with_relay(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                                     RelayClient& client, const RelayPacing& pacing = {});
// The same for a record the caller fetched already.
Result<KitReconcileOutcome> adopt_relay_kit_record(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                                   const std::optional<KitSeedRecord>& record);

// A kit-seed write's key-epoch refusal: `KeyEpochChanging` while a change is under way, otherwise
// `KeyEpochStale`.
AppError kit_seed_write_refusal(const WrapRefusal& refusal);

// Puts an unpublished kit row's seed on the relay under the stored key epoch.
Result<void> publish_kit_seed(AccountStore& store, RelayClient& client, sync_protocol::KeyView account_write,
                              const RelayPacing& pacing = {});
// Before a root write: publish the row's seed, or take in the relay's when the device has no kit.
Result<void> ensure_kit_seed_published(AccountStore& store, RelayClient& client, sync_protocol::KeyView account_write,
                                       const RelayPacing& pacing = {});
Result<KitPublishOutcome> adopt_or_publish_kit(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                               RelayClient& client, sync_protocol::KeyView account_write,
                                               const RelayPacing& pacing = {});
// After an account reset: the same seed wrapped under the new key for the relay's next generation,
// installed unpublished, then published. Locks the client itself.
Result<void> publish_rewrapped_kit_seed(sync_protocol::KeyView new_wrapping_key, sync_protocol::KeyView seed,
                                        AccountStore& store, SharedRelayClient& shared,
                                        sync_protocol::KeyView account_write, sync_protocol::RandomBytes& random,
                                        const RelayPacing& pacing = {});
// The relay record's generation plus one, or 1 without a record. Locks the client itself.
Result<std::uint64_t> next_relay_kit_generation(SharedRelayClient& shared, const RelayPacing& pacing = {});

// The row's seed opened under the key; none without a row; an error when it does not open.
Result<std::optional<Key32>> open_stored_kit_seed(sync_protocol::KeyView wrapping_key, AccountStore& store);
Result<std::optional<Key32>> kit_key_from_store(sync_protocol::KeyView wrapping_key, AccountStore& store);
// The root key sealed under the kit key; empty when the account holds no kit.
Result<sync_protocol::Bytes> kit_wrap_for_root(sync_protocol::KeyView wrapping_key, AccountStore& store,
                                               const RootId& root, sync_protocol::KeyView root_key,
                                               sync_protocol::RandomBytes& random);
Result<sync_protocol::Bytes> wrap_root_under_kit(sync_protocol::KeyView kit_key, const RootId& root,
                                                 sync_protocol::KeyView root_key, sync_protocol::RandomBytes& random);
Result<WrappedKey> decode_kit_wrap(sync_protocol::ByteView kit_wrap);
// True when the relay's kit wrap opens under the kit in force to the key the wrapped root opens to.
Result<bool> verify_root_kit_wrap(sync_protocol::KeyView wrapping_key, AccountStore& store, const RootId& root,
                                  sync_protocol::ByteView relay_kit_wrap, sync_protocol::ByteView wrapped_root);

std::optional<Key32> kit_seed_opens(const std::optional<RecoveryKitRow>& row, sync_protocol::KeyView wrapping_key);
SeedRelation kit_seed_matches(const std::optional<Key32>& local_seed, const Key32& relay_seed);
bool kit_record_matches_local(const std::optional<RecoveryKitRow>& row, sync_protocol::ByteView blob,
                              std::uint64_t kit_generation);

}  // namespace tovel::sync
