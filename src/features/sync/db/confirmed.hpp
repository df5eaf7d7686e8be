#pragma once
// What the relay has told this device about a page, kept so that a restart does not ask again:
// the confirmed markers (how far the relay holds own frames, its advisory, the re-ship floor),
// the last acknowledged report, and the durable set of pages whose last exchange failed. Beside
// them two in-memory steps of a round: taking in a page's advisory and counting how often a page
// changed while it was downloading.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "features/sync/db/page_state.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

class SyncDb;

enum class FailureReason : std::uint8_t { CompactionRefused, Equivocation, Gap, Quota, Mismatch, Other };

std::string_view failure_reason_label(FailureReason reason);

// Raises `through` to the larger of the stored and the given value and replaces the advisory; a
// new row has no re-ship floor.
Result<void> record_confirmed(SyncDb& db, std::string_view vault, const PageId& page, ActorId actor,
                              std::uint64_t through, const VersionVector& advisory);
// Arms (or with none disarms) the re-ship floor; a new row has `through` 0 and the empty advisory.
Result<void> record_reship_from(SyncDb& db, std::string_view vault, const PageId& page, ActorId actor,
                                std::optional<std::uint64_t> reship_from);
// Page id to `through` for every row of the actor, by page id.
Result<std::map<PageId, std::uint64_t>> confirmed_for_actor(SyncDb& db, std::string_view vault, ActorId actor);

Result<void> store_report(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& last_acked);
// The page's acknowledged frontier, none when it was never acknowledged; "decode last_acked: ..."
// for a stored value that does not decode.
Result<std::optional<VersionVector>> last_acked(SyncDb& db, std::string_view vault, const PageId& page);
// Inside a caller's transaction: replaces the page's acknowledged frontier with the encoded one.
Result<void> upsert_report_row(sqlite::Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded);

// Replaces the state's advisory and sets `confirmation_pending` when they differ.
void set_frontier_if_changed(PageState& state, const VersionVector& advisory);

// Puts the page into the failures set; a page already there keeps its reason and sentence.
Result<void> note_failure(SyncDb& db, std::string_view vault, const PageId& page);
// Writes reason and sentence together (no sentence writes NULL).
Result<void> record_failure(SyncDb& db, std::string_view vault, const PageId& page, FailureReason reason,
                            const std::optional<std::string>& sentence);
Result<void> clear_failure(SyncDb& db, std::string_view vault, const PageId& page);
Result<std::vector<PageId>> failed_pages(SyncDb& db, std::string_view vault);

// A page's stored failure: reason label and sentence, or none when it is not in the set.
struct StoredFailure {
  std::optional<std::string> reason;
  std::optional<std::string> sentence;
  friend bool operator==(const StoredFailure&, const StoredFailure&) = default;
};
Result<std::optional<StoredFailure>> stored_failure(SyncDb& db, std::string_view vault, const PageId& page);

// Counts one more change of the page during a download. The first three pass the re-ask item
// back; from the fourth on the item is dropped and the page waits for the next sync.
inline constexpr std::uint64_t kDownloadChurnLimit = 3;
using DownloadChurn = std::map<PageId, std::uint64_t>;
template <class Item>
Result<Item> report_download_churn(DownloadChurn& churn, const PageId& page, Item item);
AppError download_churn_error(const PageId& page);

template <class Item>
Result<Item> report_download_churn(DownloadChurn& churn, const PageId& page, Item item) {
  std::uint64_t& count = churn[page];
  count += 1;
  if (count <= kDownloadChurnLimit) return item;
  return std::unexpected(download_churn_error(page));
}

}  // namespace tovel::sync
