#pragma once
// The page states a round keeps in memory between legs and rounds, under one byte budget: a page
// is restored from the store on first use and handed out again after that, its cost is estimated
// from the lengths of what it holds, and at leg boundaries and after a leg's batch the least
// recently used pages are let go, each only once its pending confirmation is in the store. Also the
// republish check a page result runs against the page's compaction checkpoint.
//
// A resident entry holds its page state as `std::shared_ptr<PageState>`; an entry holding anything
// else is sized by its own `size_bytes` and has no confirmation to write.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "features/sync/db/page_state.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// What restoring a page needs besides its ids.
struct PageRestore {
  VaultId vault{};
  ActorId actor = 0;
  KeyView key;
};

// The page state an entry holds; null when it holds another form.
std::shared_ptr<PageState> resident_state(const ResidentPage& entry);
ResidentPage make_resident(std::shared_ptr<PageState> state);
// The page's state when it is resident and not stale, else none: what work done ahead of the page's
// turn may use without loading or restoring anything out of turn.
std::shared_ptr<PageState> fresh_resident_state(const ResidentPages& pages, const PageId& page);

// The page's state, restored from the store when the map lacks it or holds it stale; its use stamp
// renewed from the process-wide counter. A failed restore inserts nothing.
Result<std::shared_ptr<PageState>> load_resident_page(ResidentPages& pages, SyncDb& db, std::string_view local_id,
                                                      const PageId& page, const PageRestore& restore);

// Size estimates from collection lengths with fixed weights; page texts are never walked.
std::uint64_t resident_page_bytes(const PageState& state);
std::uint64_t estimate_page_push_bytes(const PageState& state);
// The registry's: its frames waiting to ship, its forest and its stashed registers.
std::uint64_t estimate_page_push_bytes(const RegistryState& state);
// An entry's size: its page state's estimate, or its own figure for another form. A state is
// measured again once it was taken anew (`load_resident_page` gives it a new use stamp); trimming
// also measures again the pages its caller keeps, which may have changed while held.
std::uint64_t resident_entry_bytes(const ResidentPage& entry);
// The sum of a vault's entry sizes, kept running: just the entries reached for writing since the
// last sum are measured again. A state stamped anew through another holder is measured again once
// its entry here is next reached for writing.
std::uint64_t resident_vault_bytes(const ResidentPages& pages);

// The budget and what everything outside the vault's own pages holds: every other vault's pages,
// the transfer buffers and `extra`.
struct ResidencyBudget {
  std::uint64_t budget = 0;
  std::uint64_t others = 0;
};
Result<ResidencyBudget> sum_other_vaults_residency(SyncState& sync_state, std::string_view local_id,
                                                   std::uint64_t extra);

// Writes the page's confirmation when it changed since the last write; the flag stays set on a
// store failure.
Result<void> flush_page_confirmation(PageState& state, SyncDb& db, std::string_view local_id);

// After a leg's batch: drops the vault's pages outside `keep` until everything fits the budget,
// checkpointed pages a little earlier than their use alone says. A confirmation that cannot be
// written ends the trim with the store's error, the page kept. Given `let_go`, the pages dropped are
// moved there for the caller to destroy, rather than destroyed here.
Result<void> trim_resident_pages(const ResidencyBudget& budget, SyncDb& db, std::string_view local_id,
                                 ResidentPages& pages, const std::set<PageId>& keep,
                                 std::vector<ResidentPage>* let_go = nullptr);

// At a leg boundary: drops the least recently used pages of every vault (then by local id, then by
// page id) until everything, transfer buffers and `extra` included, fits the budget. A page whose
// confirmation cannot be written stays and the pass goes on. How many pages went.
Result<std::size_t> evict_resident_pages(SyncState& sync_state, SyncDb& db, std::uint64_t extra);

// Against the page's compaction checkpoint: a cut the relay does not hold and may not rebuild from
// its unpruned frames queues a republish; a cut the relay holds finishes a pending one.
Result<void> check_compaction_republish(SyncDb& db, std::string_view local_id, const PageId& page,
                                        const VersionVector& relay_vector, const VersionVector& prune_floor);

// The frontier with this device's own seqs 1 .. next seq - 1 in it.
VersionVector page_have_vector(const PageState& state);
// Whether the page has a stored mapping baseline (a page this device knows, not one to onboard).
Result<bool> page_has_mapping(SyncDb& db, std::string_view local_id, const PageId& page);

}  // namespace tovel::sync
