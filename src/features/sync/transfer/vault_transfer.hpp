#pragma once
// Carrying a vault to another folder or computer as a plain folder, the transfer package: its
// notes byte for byte, a consistent copy of its sync store and, when asked, of its page history.
// Export writes a package from a registered vault; import turns a package into a new registered
// vault with its stores under this data root. Both run as one blocking task at a time, show
// themselves in the activity feed, can be cancelled until they commit, and build in a hidden
// staging folder that only a rename which never replaces anything publishes.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "features/activity/activity.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/transfer/notes.hpp"
#include "features/sync/transfer/stores.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel {
class CacheDb;
}  // namespace tovel

namespace tovel::sync {

class AccountStore;

// The managed stores a transfer works with, and what a test may watch.
struct TransferContext {
  SyncDb& sync;
  history::HistoryDb& history;
  AppState& config;
  AccountStore* account = nullptr;  // import: this device's actor for the history rewrite
  CacheDb* cache = nullptr;         // import: the presence witness of the new folder, when known
  ActivityNotifier notify;
  RandomSource* random = nullptr;   // staging names; the system source when null
  NoteCopyObserver observer;
  std::function<void()> after_commit;
};

Result<void> export_vault_stores(const TransferContext& context, std::string_view vault_id, std::string_view dest,
                                 bool include_history);

struct ImportedVault {
  Vault vault;  // the registry's entry of the new vault
  std::vector<SkippedFile> skipped;
  HistorySpec history = HistorySpec::Absent;
};

// `strip` leaves the package's sync store out; its history is imported all the same.
Result<ImportedVault> import_vault_stores(const TransferContext& context, std::string_view src, std::string_view dest,
                                          bool strip);

// The local store (other than none) that already holds the relay vault named by the package's
// sync store, with whether that store's vault is closed here; none when no store holds it.
struct SyncedHolder {
  std::string local_id;
  bool closed = false;
};
Result<std::optional<SyncedHolder>> store_holding_package_vault(SyncDb& sync, AppState& config,
                                                                const std::filesystem::path& package_sync_store);

}  // namespace tovel::sync
