#pragma once
// Taking the root the relay binds a vault's generation to, when this device lost track of its
// own: only a root that opens under this account's key, derives this generation's key and whose
// lineage certificates agree is adopted.
#include <optional>
#include <string_view>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/keys/lineage.hpp"
#include "features/sync/state/held_root.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// In this order: nothing to check; a root already held; the bound root taken; a root not fit for
// this vault (or a founding refused for its capability); no root bound to the generation.
enum class BoundRootAdoption : std::uint8_t { None, HoldsRoot, Adopted, Unfit, Unbound };

// A root taken from the relay, ready to be recorded.
struct RootAdoption {
  RootId root{};
  Bytes wrapped_root;
  std::uint64_t epoch = 0;
  Bytes kit_wrap;
  std::optional<LineageChain> chain;
  Key32 history_key;
};

// The caller holds the client's lock.
Result<BoundRootAdoption> adopt_bound_root(RelayClient& client, SyncDb& sync, AccountStore& store, UnlockedKeys& keys,
                                           std::string_view local_vault_id, sync_protocol::KeyView wrapping_key,
                                           sync_protocol::RandomBytes& random, const RelayPacing& pacing = {});

struct BoundRootQuestion {
  std::string_view local_vault_id;
  VaultId vault{};
  sync_protocol::KeyView generation_key;
  RootId bound_root{};
  const std::vector<VaultIndexEntry>& vaults;
};
// None, after a warning, when the bound root is not this account's or not this generation's.
Result<std::optional<RootAdoption>> check_bound_root(RelayClient& client, AccountStore& store,
                                                     sync_protocol::KeyView wrapping_key,
                                                     const BoundRootQuestion& question,
                                                     sync_protocol::RandomBytes& random,
                                                     const RelayPacing& pacing = {});

// The check a rejoin or a recovery makes of the vault's history and the root's record before
// taking the root; filled by the history lane.
class VaultHistoryUnderRoot {
 public:
  virtual ~VaultHistoryUnderRoot() = default;
  virtual Result<void> open_vault_history_under_root(const VaultId& vault, const RootId& root,
                                                     const RootRecord& record, sync_protocol::KeyView root_key) = 0;
};

struct DerivedVaultKeys {
  VaultId vault{};
  RootId root{};
  Bytes wrapped_root;
  std::uint64_t epoch = 0;
  Bytes kit_wrap;
  Key32 generation_key;
  Bytes wrapped_dek;
  Key32 history_key;
};
Result<DerivedVaultKeys> derive_vault_keys_from_root(AccountStore& store, sync_protocol::KeyView wrapping_key,
                                                     VaultHistoryUnderRoot& history, const VaultId& vault,
                                                     const RootRecord& record, sync_protocol::KeyView root_key,
                                                     sync_protocol::RandomBytes& random);

// The relay's kit wrap when it opens under the account's kit to the same root key; otherwise a
// fresh one (empty without a kit).
Result<Bytes> kit_wrap_to_keep(sync_protocol::KeyView wrapping_key, AccountStore& store, const RootId& root,
                               sync_protocol::ByteView relay_kit_wrap, sync_protocol::ByteView wrapped_root,
                               sync_protocol::RandomBytes& random);
// The wrapped root opened under `root_wrapping_key` and sealed under the kit that
// `kit_wrapping_key` opens; empty without a kit.
Result<Bytes> rewrap_vault_root_under_kit(sync_protocol::KeyView kit_wrapping_key,
                                          sync_protocol::KeyView root_wrapping_key, AccountStore& store,
                                          const RootId& root, sync_protocol::ByteView wrapped_root,
                                          sync_protocol::RandomBytes& random);

// The vault's held root as the round would resolve it, with nothing re-seeded.
Result<std::optional<HeldRoot>> peek_held_vault_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id,
                                                     const VaultId& vault);

}  // namespace tovel::sync
