// One history push: a batch of sealed records and the relay deletes this device owes, in one
// POST /sync in push mode, and the relay's verdicts applied in their own transactions (deletes,
// then stored records, then refused ones). Also the pause rows that hold a plane while the relay
// has no room for it.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/drive/history_lane/records.hpp"

namespace tovel::sync::history_lane {

inline constexpr std::size_t kBatchRecordLimit = 256;
inline constexpr std::size_t kBatchByteLimit = 131'072;

using Coordinate = std::pair<std::uint64_t, std::uint64_t>;  // (actor, seq)

struct PublishPass {
  std::vector<Coordinate> pending_deletes;
  std::set<Coordinate> skip;
  std::uint64_t stored_count = 0;
  bool withheld = false;
  std::optional<HistoryHold> first_hold;
};

struct HistoryPushBatch {
  std::vector<OutgoingHistoryRecord> records;
  std::size_t bytes = 0;
  std::set<Coordinate> session_backed;
  void push(OutgoingHistoryRecord record, bool backed) {
    if (backed) session_backed.emplace(record.actor, record.seq);
    bytes += record.size();
    records.push_back(std::move(record));
  }
  bool empty() const { return records.empty(); }
};

// A verdict as errors and logs name it ("ForeignVault").
std::string_view batch_verdict_name(batch::BatchVerdict v);
// Unix milliseconds on the lane's clock, for pause rows.
std::int64_t lane_now_ms(const HistoryLaneContext& context);

Result<void> push_history_records(HistoryLaneContext& context, PublishPass& pass, HistoryPushBatch batch);
Result<void> settle_refused_history_records(HistoryLaneContext& context, const std::vector<Coordinate>& refused);

// Records a hold of the pass; the room holds are also written as the plane's pause.
Result<void> classify_history_pause(PublishPass& pass, HistoryLaneContext& context, HistoryHold hold);
// An "update" pause is never replaced; since_ms is kept while the reason stays.
Result<void> pause_history_sharing(history::HistoryDb& db, std::string_view vault_id,
                                   const history::HistoryPlane& plane, std::string_view reason, std::int64_t since_ms);
Result<void> clear_history_pause(history::HistoryDb& db, std::string_view vault_id,
                                 const history::HistoryPlane& plane, std::string_view reason);

}  // namespace tovel::sync::history_lane
