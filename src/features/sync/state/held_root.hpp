#pragma once
// Which root a vault holds, reconciled from the account store's root row, the sync store's cached
// identity and an open lineage transition.

#include <optional>
#include <string_view>

#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The account store's row agrees with the sync store; the sync store already stands on an open
// transition's target generation; only the sync store's cache holds a root.
enum class HeldRootSource : std::uint8_t { Account, SyncAhead, SyncOnly };

// The root row of a vault (its local id included).
using HeldRoot = VaultRootRow;

struct HeldRootCheck {
  HeldRoot root;
  HeldRootSource source = HeldRootSource::Account;
  friend bool operator==(const HeldRootCheck&, const HeldRootCheck&) = default;
};

// "this vault's sync data is inconsistent. Rebuild sync state"
AppError sync_data_inconsistent_error();

// Nothing held, or the held root and where it was found. Writes nothing. `sync_vault_id` is the
// generation named in the vault's sync identity.
Result<std::optional<HeldRootCheck>> check_vault_sync_data_consistent(AccountStore& account, SyncDb& sync,
                                                                      std::string_view local_vault_id,
                                                                      const Id16& sync_vault_id);

// The check, then the re-seed its source calls for: the sync store's cache from the account row,
// nothing, or an unclaimed account row from the cache (a failure of that last one is logged and
// the cache's root still returned).
Result<std::optional<HeldRoot>> resume_held_vault_root(AccountStore& account, SyncDb& sync,
                                                       std::string_view local_vault_id, const Id16& sync_vault_id);

}  // namespace tovel::sync
