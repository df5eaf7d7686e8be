#pragma once
// The recovery picker's lookups. They use the store walk the recovery code made (its survey type
// only) and run on the sync thread inside the picker's and the recover request's handlers.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/recovery/staged_stores.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/config/config.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct LabelReads {
  SharedRelayClient& shared;
  AccountStore& store;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

struct MetaAndRoot {
  Bytes sealed_label;
  RootRecord root;
};
// None when the relay holds no meta for the copy, or no record of its root.
Result<std::optional<MetaAndRoot>> fetch_vault_meta_and_root(const LabelReads& reads, const VaultId& vault,
                                                             const RootId& root);

// The copy's name as its owner sealed it: none for a copy without a root id (no relay request)
// or whose root does not open under the account key; an error for a label that does not open.
Result<std::optional<std::string>> fetch_vault_label(const LabelReads& reads, sync_protocol::KeyView account_key,
                                                     const VaultIndexEntry& entry);

// The local store that holds a relay vault (or a root): none; the requesting vault itself when it
// is among them; otherwise the smallest local id. Stores in `excluded` are passed over.
std::optional<std::string> find_local_store_of_vault(const StoreBaseSurvey& walk, const VaultId& vault,
                                                     std::optional<std::string_view> requesting,
                                                     const std::set<std::string>& excluded);
std::optional<std::string> find_local_store_of_root(const StoreBaseSurvey& walk, const RootId& root,
                                                    std::optional<std::string_view> requesting,
                                                    const std::set<std::string>& excluded);

// The recovered vault's local id must have no store yet: a named folder is then
// `RecoverDestinationHeld`, a name `VaultNameTaken` with a free folder proposed for it.
Result<void> check_recovery_name_free(const vaults::VaultDestination& destination, std::string_view new_local_id,
                                      AppState& config, const vaults::HeldVaultIds& stores);

// `RecoverOtherVaultUnreadable` naming the unreadable store's vault by its registered name, or by
// its local id when it has none; nothing without an unreadable store.
Result<void> refuse_unreadable_other_store(const std::optional<std::string>& unreadable, AppState& config);

}  // namespace tovel::sync
