// The incoming half of the history plane: the poll from the plane's cursor, and the merge that
// opens the served records, lands them with their skipped rows and the new cursor in one
// transaction per answer, recognises this device's own records coming back, and moves a local
// record aside when the relay serves another one at its coordinate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "components/sync_protocol/history.hpp"
#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/push.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::sync::history_lane {

// The relay's answer carried nothing to merge: its cursor is behind this device's.
struct CursorOverAdvanced {
  friend bool operator==(const CursorOverAdvanced&, const CursorOverAdvanced&) = default;
};
using HistoryPollAnswer = std::variant<batch::HistoryResponse, CursorOverAdvanced>;

// One POST /sync in poll mode from the registry position and the plane's history cursor.
Result<HistoryPollAnswer> check_history_poll_answer(HistoryLaneContext& context);

struct HistoryMergeResult {
  bool changed = false;            // some record was stored, confirmed, moved aside or forgotten
  bool paused_for_update = false;  // a newer build wrote a record; sharing waits
  friend bool operator==(const HistoryMergeResult&, const HistoryMergeResult&) = default;
};

struct HistoryAnswerMerge {
  bool changed = false;
  bool cut = false;
};

// Merges an answer's records with its `through` as the new cursor; an answer without `through`
// (no history plane for this generation) merges nothing.
Result<HistoryAnswerMerge> merge_history_answer(HistoryLaneContext& context, const batch::HistoryResponse& answer);
// Without a new cursor it retries rows kept aside, as the leg does with undecodable ones.
Result<HistoryMergeResult> merge_history_records(HistoryLaneContext& context, const std::vector<batch::HistoryRow>& rows,
                                                 std::optional<std::uint64_t> new_cursor);

// The leg's retry of rows kept as undecodable: merged again without a cursor, and the 'update'
// pause cleared once none of them pauses any more.
Result<HistoryMergeResult> retry_undecodable_history_records(HistoryLaneContext& context);

enum class HistoryStoreOutcome : std::uint8_t { Stored, Confirmed, MovedAndStored, AlreadyShared, Forgotten, Skipped };

// One record as opened from its served row.
struct OpenedHistoryRecord {
  const batch::HistoryRow* row = nullptr;
  sync_protocol::HistoryRecord record;
  sync_protocol::Bytes payload;  // the opened bytes, for the same-record test
};

// Draws the fresh coordinate a moved record takes: this device's actor and its next seq.
using DrawCoordinate = std::function<Result<Coordinate>()>;
// Fresh coordinates of this device's actor from the account store's seq floor.
DrawCoordinate own_coordinate_drawer(HistoryLaneContext& context);

struct LatestForget {
  std::int64_t minted_at_ms = 0;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  bool shared = false;
};

// What one merge transaction has already settled, so that a long answer does not ask the store
// the same question for every record of a page.
struct HistoryMergeMemo {
  bool may_hold_skipped = true;  // history_skipped may hold rows of the plane
  std::set<sync_protocol::PageId> pages_present;  // history_pages rows ensured
  std::set<sync_protocol::PageId> pages_shown;    // display paths settled by a revision
  std::map<sync_protocol::PageId, std::optional<LatestForget>> forgets;  // dropped when a local record moves or is confirmed
};

Result<HistoryStoreOutcome> store_history_record(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                 const OpenedHistoryRecord& opened, HistoryMergeMemo* memo = nullptr);

// The content columns of a revision or checkpoint: set on `row`, or false when the record names a
// blob its served row does not carry (it is then kept aside as unreadable by the caller).
Result<bool> store_history_content(sqlite::Connection& conn, const sync_protocol::HistoryContent& content,
                                   const std::optional<sync_protocol::Id16>& served_blob,
                                   history::HistoryRecordRow& row);

struct LocalShareRow {
  int shared = 0;
  std::optional<std::string> nonce;
  std::optional<std::string> blob;
};
Result<bool> local_history_record_matches(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                          const OpenedHistoryRecord& served, const LocalShareRow& local);

enum class SkipReason : std::uint8_t { Unreadable, Undecodable };
// Undecodable rows keep what is needed to open them again; unreadable ones only their coordinate.
Result<void> record_history_skipped(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                    const batch::HistoryRow& row, SkipReason reason);

Result<Coordinate> move_history_coordinate(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                           std::uint64_t old_actor, std::uint64_t old_seq, RandomSource& random,
                                           const DrawCoordinate& draw);
// Gives every pending row matching `condition` (?1 bound to `a`, ?2 to `b` when given) a fresh nonce.
Result<void> renonce_pending_history_records(sqlite::Connection& conn, std::string_view condition,
                                             std::string_view a, std::optional<std::int64_t> b, RandomSource& random);

Result<std::uint64_t> read_history_cursor(history::HistoryDb& db, std::string_view vault_id,
                                          const history::HistoryPlane& plane);
Result<std::uint64_t> query_history_cursor(sqlite::Connection& conn, const history::HistoryPlane& plane);
Result<void> write_history_cursor(sqlite::Connection& conn, const history::HistoryPlane& plane, std::uint64_t after);

// Makes the actor's next drawn seq larger than `floor`.
Result<void> raise_history_seq_floor(AccountStore& store, std::uint64_t actor, std::uint64_t floor);

}  // namespace tovel::sync::history_lane
