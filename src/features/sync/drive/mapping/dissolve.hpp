#pragma once
// Settling the pages that lost a path contest: a loser without a registry row gets a register
// again (at its old path when that became free, beside it otherwise), and a conflict copy that is
// an exact duplicate of the note it was copied beside goes to the desktop trash.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::history {
class HistoryDb;
class AccountCoordinates;
}  // namespace tovel::history
namespace tovel::recovery {
class RecoveryStore;
}

namespace tovel::sync {

struct DissolveContext {
  SyncDb& db;
  SyncState& state;
  FileWriteLock& write_lock;
  history::HistoryDb* history = nullptr;  // optional
  const recovery::RecoveryStore* slots = nullptr;
  std::string_view vault;
  std::filesystem::path vault_root;
  std::uint64_t actor = 0;
  // Binds a dissolved copy's history page to the synced page it duplicated (the history lane's,
  // handed in by the round so this library does not link the lane); none: the binding is refused.
  std::function<Result<void>(const std::array<std::uint8_t, 16>& history_page, const VaultId& vault_id,
                             const PageId& synced_page)>
      bind_history;
};

// Both passes in turn. The first store, lock, path or trash error ends the call; what was settled
// before it stays settled and the next round picks up the rest.
Result<void> dissolve_conflict_copies(const DissolveContext& context, const sync_protocol::RegistryMap& registers);

}  // namespace tovel::sync
