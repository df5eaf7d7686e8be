#pragma once
// Carrying the pages of one targeted drain to their end within the round: a page the relay served
// only in part, or left out of an answer that ran long, is asked again until it caught up, failed,
// or the round ran out of time; a page whose frames are all in but whose hashes disagree with the
// relay's summary then gets a merkle descent. A relay that stops making progress ends the drain
// rather than being asked forever. Also the small helpers the drain legs share.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_decoding.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// One asked page: where the next ask continues, and the cursor the intake checks and advances.
struct PendingLegEntry {
  std::optional<PageCursor> continue_at;
  PageDrainGuard cursor;
};

using PageFailures = std::vector<std::pair<PageId, AppError>>;

// The pending-leg state of one drain.
struct PendingLegs {
  std::vector<PageId> pending;  // asked in the next exchange, in order
  std::map<PageId, PendingLegEntry> entries;
  PageFailures failures;  // in the order settled
  std::map<PageId, batch::Summary> summaries;  // the relay's, for pages that caught up

  // Registers `page` as asked (pending, with a fresh entry); a page already registered is kept.
  void ask(const PageId& page);
};

// What a drain works with, all held by the caller for the drain's length.
struct DrainScope {
  RelayVaultContext& relay;
  SyncDb& db;
  std::string_view local_id;
  VaultId vault{};
  PageRestore restore;
  ResidentPages& pages;
  ResidencyBudget budget;
  // Served frames applied and compactions adopted; `drain_intake_hooks` when left empty.
  IntakeHooks hooks;
  // Where the drain's trims put the pages they let go, when its caller destroys them itself.
  std::vector<ResidentPage>* let_go = nullptr;
};

// The frame hook of the round's page model; adopting a served compaction fails for the page.
IntakeHooks drain_intake_hooks();

// The intake's form of a served page result, and of a compaction reference alone.
PageResult intake_page_result(const batch::PageResult& result);
CompactionRef intake_compaction_ref(const BlobRef& ref);

// One served result taken in: the resident page loaded, the frames stored through the intake, the
// residency trimmed. An error is the drain's (round-scoped, republish check, trim); a page-scoped
// failure comes back as `Failed` with its error. `opened`, when it has one entry per served frame
// and the scope keeps the round's own frame hook, holds their opens done ahead (`open_frames_ahead`
// under the page's vault and id), which the intake takes in place of opening them.
struct DrainIngest {
  enum class Kind : std::uint8_t { CaughtUp, Again, Failed };
  Kind kind = Kind::Again;
  std::optional<AppError> error;
};
Result<DrainIngest> ingest_drained_result(DrainScope& scope, PendingLegEntry& entry, const batch::PageResult& result,
                                          std::string_view label, std::span<std::optional<FrameAhead>> opened = {});

struct PendingOutcome {
  PageFailures failures;
  std::map<PageId, batch::Summary> summaries;
};

// Asks every pending page again until none is left; `label` names the drain's cursor.
Result<PendingOutcome> drain_pending_legs(DrainScope& scope, PendingLegs legs, std::string_view label);

// The descent of every summarised page whose forest disagrees; the pages whose descent failed.
Result<PageFailures> drain_descent_legs(DrainScope& scope, const std::map<PageId, batch::Summary>& summaries);

// The first result whose page is not all zero and is in `pages`.
const batch::PageResult* first_answered_page_in(std::span<const batch::PageResult> results,
                                                const std::set<PageId>& pages);
// Adds the vault to `drained_vaults`.
Result<void> record_vault_after_drains(SyncState& state, std::string_view local_id);
// The snapshot reference a result carries, with its page.
struct SnapshotRefOfResult {
  PageId page{};
  BlobRef ref;
};
std::optional<SnapshotRefOfResult> snapshot_ref_of_result(const batch::PageResult& result);
std::set<PageId> failed_page_set(const PageFailures& failures);
// From `at` on, the first page of `pages` not in `skip`; `at` is left just past it.
std::optional<PageId> next_page_not_in(std::span<const PageId> pages, std::size_t& at, const std::set<PageId>& skip);

}  // namespace tovel::sync
