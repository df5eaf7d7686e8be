#pragma once
// A vault's sync store set aside for a fresh copy. A store only moves forward: live, staged
// ("sync.db.staging-…"), then closed ("sync.db.closed-…", never opened again) or live again. Every
// rename refuses to replace a file, so a collision is a reported problem, never a lost store; a
// live store is renamed only after its connection was closed under the registry lock and the
// vault's open gate, with the store held shut until the rename is done.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

inline constexpr std::string_view kStagedStorePrefix = "sync.db.staging-";
inline constexpr std::string_view kClosedStorePrefix = "sync.db.closed-";

struct StoreProblem {
  std::string local_vault_id;
  AppError error;
};

struct StoreBaseSurvey {
  std::vector<StoreProblem> problems;
  std::vector<std::pair<std::string, RootId>> roots;
  std::map<std::string, VaultId> identities;
  std::set<std::string> registered;
};

// The live store renamed "sync.db.<reason>-<secs>[-n]"; none when there is no live store.
Result<std::optional<std::filesystem::path>> set_aside_live_store(SyncDb& sync, std::string_view local_vault_id,
                                                                  std::string_view reason);
// The staged store becomes the live one; an existing live store is never replaced.
Result<void> reinstate_staged_store(SyncDb& sync, std::string_view local_vault_id,
                                    const std::filesystem::path& staged);
// "sync.db.staging-<suffix>" renamed "sync.db.closed-<suffix>"; "not a staged sync store" for any
// other name.
Result<std::filesystem::path> close_staged_store(const std::filesystem::path& staged);

// The vault's root: its account row's, else the one its sync store caches; none when neither
// holds one or they cannot be read.
std::optional<RootId> local_vault_root_id(SyncDb& sync, AccountStore& store, std::string_view local_vault_id);
// Whether a registered vault other than this one has its sync vault id or its root.
bool shares_identity_with_registered(SyncDb& sync, AccountStore& store, const std::set<std::string>& registered,
                                     std::string_view local_vault_id);

// Resolves the staged stores of every unregistered folder of the store base (put back when it is
// its identity's only copy, closed when a registered vault carries that identity, reported when
// several are left beside a live store), then surveys every local store's identity and root.
Result<StoreBaseSurvey> resolve_staged_sync_stores(SyncDb& sync, AccountStore& store, AppState& config);

}  // namespace tovel::sync
