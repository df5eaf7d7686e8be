/*
 * Prepares one pending history record for sending, moving its text into a blob when the sealed
 * record is too large to travel inline. The blob's id and nonce are stored with the record before
 * anything is uploaded, and the record is sealed again only once its blob is on the relay.
 * Transfer outcomes are passed on as the matching upload result.
 */
#include "features/sync/drive/history_lane/records.hpp"
#include "features/sync/drive/history_lane/store.hpp"

namespace tovel::sync::history_lane {
namespace {


HistoryUploadResult result(HistoryUploadResult::Kind kind) { return {kind, std::nullopt, false, HistoryHold::Quota}; }

// A blob id of all zero bytes means "no blob" to peers, so it is drawn again.
Result<void> draw_blob(RandomSource& random, sync_protocol::Id16& blob, sync_protocol::Nonce& nonce) {
  do {
    if (auto r = random.fill(blob); !r) return r;
  } while (std::all_of(blob.begin(), blob.end(), [](std::uint8_t b) { return b == 0; }));
  return random.fill(nonce);
}

// Gives the record its blob in one transaction; a blob given earlier (a retry after a crash) is
// kept, so the same blob goes up under the same nonce.
Result<void> assign_blob(HistoryLaneContext& context, const PendingHistoryRecord& record) {
  sync_protocol::Id16 blob{};
  sync_protocol::Nonce nonce{};
  if (auto r = draw_blob(context.history.random(), blob, nonce); !r) return r;
  return with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The blob IS NULL condition keeps an earlier blob, in which case the pair drawn above is
    // discarded. A record that was shared or lost its content meanwhile matches nothing, which is
    // no error here; the caller finds out by reading again.
    auto stmt = conn.prepare_cached(
        "UPDATE history_records SET blob = ?4, blob_nonce = ?5, blob_sha = content, blob_len = (SELECT "
        "length(c.bytes) FROM history_content c WHERE c.hash = history_records.content) WHERE plane = ?1 AND actor = "
        "?2 AND seq = ?3 AND shared = 0 AND content_state = 'present' AND blob IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, view_of(context.plane)); !r) return r;
    if (auto r = stmt->bind_blob(2, history::actor_blob(record.actor)); !r) return r;
    if (auto r = stmt->bind(3, static_cast<std::int64_t>(record.seq)); !r) return r;
    if (auto r = stmt->bind_blob(4, view_of(blob)); !r) return r;
    if (auto r = stmt->bind_blob(5, view_of(nonce)); !r) return r;
    if (auto r = stmt->run(); !r) return r;
    return tx->commit();
  });
}

}  // namespace

Result<HistoryUploadResult> upload_history_blobs(HistoryLaneContext& context, const PendingHistoryRecord& record,
                                                 std::uint64_t& bytes_moved) {
  using K = HistoryUploadResult::Kind;
  // Points at the caller's record or at `reread`, which is declared at this level so that the
  // pointer stays valid after the block below.
  const PendingHistoryRecord* current = &record;
  std::vector<PendingHistoryRecord> reread;
  if (!record.blob) {
    auto outgoing = seal_outgoing_history_record(context, record);
    // The limit is inclusive and measures the sealed record: 131,072 bytes still go inline,
    // 131,073 need a blob.
    if (outgoing.size() <= kInlineRecordLimit) return HistoryUploadResult{K::Ready, std::move(outgoing), false, {}};
    if (auto r = assign_blob(context, record); !r) return std::unexpected(std::move(r.error()));
    // The blob must come from the store, not from the fresh draw, since the update may have kept
    // an older one.
    auto again = select_pending_history_records(context.history, context.local_id, context.plane, record.actor,
                                                record.seq, "r.seq", 1);
    if (!again) return std::unexpected(std::move(again.error()));
    if (again->empty() || !again->front().blob) return result(K::Gone);
    reread = std::move(*again);
    current = &reread.front();
  }
  if (!current->text) return result(K::Rejected);
  const HistoryBlobRef ref{current->blob->blob, current->blob->nonce, *current->text};
  auto moved = transfer_history_blob(context, ref, bytes_moved);
  if (!moved) return std::unexpected(std::move(moved.error()));
  switch (moved->kind) {
    case BlobTransfer::Kind::Uploaded:
      // Sealed only now, so a record naming a blob is never Ready before that blob is uploaded.
      return HistoryUploadResult{K::Ready, seal_outgoing_history_record(context, *current), true, {}};
    case BlobTransfer::Kind::Rejected: return result(K::Rejected);
    case BlobTransfer::Kind::Later: return result(K::Later);
    case BlobTransfer::Kind::Hold: return HistoryUploadResult{K::Hold, std::nullopt, false, moved->hold};
  }
  return result(K::Rejected);
}

}  // namespace tovel::sync::history_lane
