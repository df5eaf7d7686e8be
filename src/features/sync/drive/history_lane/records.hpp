// This device's pending history records as the lane reads them for publication: only rows another
// device can merge (never a projected revision, an unknown revision kind, or a text no longer
// held), each converted to the shared record encoding and sealed under its stored nonce, so a retry
// after a lost answer sends byte-identical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "components/sync_protocol/history.hpp"
#include "features/history/db/decode.hpp"
#include "features/sync/drive/history_lane/transfer.hpp"

namespace tovel::sync::history_lane {

struct PendingBlobRef {
  sync_protocol::Id16 blob{};
  sync_protocol::Nonce nonce{};
  std::uint64_t length = 0;  // of the plain text
  sync_protocol::Hash sha256{};
  friend bool operator==(const PendingBlobRef&, const PendingBlobRef&) = default;
};

struct PendingHistoryRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::HistoryRecord record;  // its text inline, or its blob reference once assigned
  sync_protocol::Nonce nonce{};         // the record's seal nonce
  std::optional<history::ContentHash> text;  // the hash of the text it carries, when it carries one
  std::optional<PendingBlobRef> blob;
};

// Nothing for a row that is not publishable (it stays pending), or whose text is no longer held.
std::optional<PendingHistoryRecord> decode_pending_history_record(const history::HistoryRecord& record,
                                                                  const sync_protocol::Nonce& nonce,
                                                                  std::optional<std::string> text,
                                                                  const std::optional<PendingBlobRef>& blob);

// The page history's revision kind a shared record's number names; none past the known kinds.
std::optional<history::RevisionKindTag> revision_kind_of_number(std::uint32_t number);

// One row read with the history store's column list, as publishing would seal it under `nonce`;
// nothing when it does not decode or is not publishable.
Result<std::optional<PendingHistoryRecord>> pending_from_row(sqlite::Connection& conn,
                                                             const history::HistoryPlane& plane,
                                                             const history::StoredRecordRow& row,
                                                             const sync_protocol::Nonce& nonce);

// Pending rows of the actor in `order` (an ORDER BY body), at most `limit` publishable ones.
Result<std::vector<PendingHistoryRecord>> select_pending_history_records(sqlite::Connection& conn,
                                                                         const history::HistoryPlane& plane,
                                                                         std::uint64_t actor,
                                                                         std::optional<std::uint64_t> seq,
                                                                         std::string_view order, std::size_t limit);
// The same through the vault's reader connection; no store reads as no records.
Result<std::vector<PendingHistoryRecord>> select_pending_history_records(history::HistoryDb& db,
                                                                         std::string_view vault_id,
                                                                         const history::HistoryPlane& plane,
                                                                         std::uint64_t actor,
                                                                         std::optional<std::uint64_t> seq,
                                                                         std::string_view order, std::size_t limit);

struct OutgoingHistoryRecord {
  sync_protocol::Bytes sealed;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::optional<sync_protocol::Id16> blob;
  std::size_t size() const { return sealed.size(); }
};

OutgoingHistoryRecord seal_outgoing_history_record(const HistoryLaneContext& context,
                                                   const PendingHistoryRecord& record);

struct HistoryUploadResult {
  enum class Kind : std::uint8_t { Ready, Gone, Rejected, Later, Hold };
  Kind kind = Kind::Ready;
  std::optional<OutgoingHistoryRecord> outgoing;  // Ready
  bool session_backed = false;                    // Ready: its blob is recorded in history_part_sessions
  HistoryHold hold = HistoryHold::Quota;          // Hold
};

// Prepares one pending record for a push: inline when its sealed form fits, otherwise its text is
// given a blob (id and nonce drawn once and kept) and put on the relay first.
Result<HistoryUploadResult> upload_history_blobs(HistoryLaneContext& context, const PendingHistoryRecord& record,
                                                 std::uint64_t& bytes_moved);

}  // namespace tovel::sync::history_lane
