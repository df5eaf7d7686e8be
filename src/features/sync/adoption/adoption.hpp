#pragma once
// Settling the pending decision the first download of a page leaves when the relay's page and
// the local file differ: adopt the relay's page (the local text committed on top of it, merged,
// pushed and written back) or supersede it (the relay's page purged once the relay holds this
// device's registry frames, the file registered as a new page). Either verb runs on the sync
// thread outside rounds, against a meter of its own, with the relay client locked from the
// session refresh until the page's state goes back to the shared sync state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::history {
class HistoryDb;
struct AccountCoordinates;
}
namespace tovel::recovery {
class RecoveryStore;
}

namespace tovel::sync {

struct PageVerbInput {
  std::string local_id;
  std::filesystem::path vault_folder;
  SharedRelayClient& relay;
  AccountStore& store;
  SyncDb& sync;
  SyncState& state;
  UnlockedKeys& keys;
  FileWriteLock& write_lock;
  ExhaustionState& exhaustion;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
  // The vault's revision store, when one is managed: an adopted note's retention pass runs on it.
  history::HistoryDb* history = nullptr;
  history::AccountCoordinates* history_account = nullptr;
  // The editor's recovery slots, when managed: a file the verb's late effects move or delete takes
  // its slot (and, with the revision store, its page history) along, as in a round.
  const recovery::RecoveryStore* slots = nullptr;
};

struct VaultSyncKeys {
  VaultId vault{};
  Key32 generation_key;
  std::uint64_t actor = 0;
};
// "vault is not enabled for sync" without a synced vault id, "vault is locked; unlock it first"
// without its generation key.
Result<VaultSyncKeys> require_vault_sync_keys(SyncDb& sync, UnlockedKeys& keys, AccountStore& store,
                                              std::string_view local_id);

// The file's bytes, or "cannot adopt <path>: no local file to merge" when it is gone.
Result<std::string> require_local_page_bytes(std::string_view path, std::optional<std::string> bytes);

Result<void> adopt_page(const PageVerbInput& in, std::string_view path);
Result<void> supersede_page(const PageVerbInput& in, std::string_view path);
// Every pending decision of the vault, in order; one summary error naming the failures.
Result<void> adopt_all_pages(const PageVerbInput& in);
Result<void> supersede_all_pages(const PageVerbInput& in);

}  // namespace tovel::sync
