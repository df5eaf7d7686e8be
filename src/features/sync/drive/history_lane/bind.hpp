// Bindings of history pages to synced pages: the bind that states "this history page is that sync
// page in that generation" (with its bind record for peers), the first binding of a note under the
// page id every device derives alike, the claim that gives a bound page the note's path, and the
// join that makes every page bound to one sync page one alias class with its forgets in step.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "features/history/capture.hpp"
#include "features/sync/drive/history_lane/pages.hpp"
#include "features/sync/drive/history_lane/transfer.hpp"

namespace tovel::sync::history_lane {

// The account side of the lane as page history's coordinate source: the lane's actor (none when
// it is 0), the lane's plane as the vault root, and seqs from the account store's floor.
class LaneCoordinates final : public history::AccountCoordinates {
 public:
  explicit LaneCoordinates(const HistoryLaneContext& context) : context_(context) {}
  Result<std::uint64_t> device_actor_id() override;
  Result<std::optional<history::HistoryPlane>> vault_root(std::string_view vault_id) override;
  Result<std::int64_t> draw_history_seq_floor(std::uint64_t actor) override;

 private:
  const HistoryLaneContext& context_;
};

// The plane and share state of this device's new records, with the drawer of their coordinates.
struct HistoryCaptureContext {
  history::CapturePlane capture;
  history::AccountCoordinates* drawer = nullptr;
  bool root_plane() const { return capture.plane != history::HistoryPlane{}; }
};
HistoryCaptureContext lane_capture_context(HistoryLaneContext& context, LaneCoordinates& coordinates);

// Inside the caller's transaction: false when the triple was bound already, or when the bind
// record could only get a local coordinate although this device has an actor (roll back then).
Result<bool> bind_history_page(sqlite::Connection& conn, RandomSource& random, const VaultId& generation,
                               const PageId& page_id, const history::HistoryPageId& page,
                               const HistoryCaptureContext& capture, std::int64_t now_ms);

// One transaction; false without writing on a vault without a root.
Result<bool> bind_page_history(HistoryLaneContext& context, const VaultId& generation, const PageId& page_id,
                               const history::HistoryPageId& page);

// Tries the bound pages in order, one transaction each; true when one took the path.
Result<bool> claim_history_page_paths(HistoryLaneContext& context, std::string_view path,
                                      const HistoryPageIds& bound_pages);

// The derived page of the sync page takes the free path and is bound, in one transaction.
Result<bool> record_history_page_path(HistoryLaneContext& context, std::string_view path, const VaultId& generation,
                                      const PageId& page_id);

// Joins the pages bound to the sync page under the vault's relay id; logs when they could not be.
Result<void> join_history_keys(HistoryLaneContext& context, const PageId& page_id);

// The joined class ascending, or none when this device cannot join now (no actor, or a forget that
// could not get a shared coordinate on a root plane: nothing is left half-done).
Result<std::optional<HistoryPageIds>> alias_history_pages(HistoryLaneContext& context, const VaultId& generation,
                                                          const PageId& page_id);

}  // namespace tovel::sync::history_lane
