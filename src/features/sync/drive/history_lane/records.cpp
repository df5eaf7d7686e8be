/*
 * Turns unshared history rows of one actor into sealed bytes ready for a push. The select walks
 * the rows, pending_from_row adds either the blob reference or the held text, and
 * decode_pending_history_record maps the result to the shared encoding; sealing is a separate,
 * later step. Two outcomes stay apart all the way: an empty optional means the row cannot be sent
 * and is passed over, while an error means the store failed and ends the read. One table of
 * revision kinds serves both directions of the number mapping.
 */
#include "features/sync/drive/history_lane/records.hpp"

#include <cstring>
#include <iterator>
#include <string>

#include "components/sync_protocol/aad.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/history/db/reader.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace sp = sync_protocol;


// The shared encoding numbers revision kinds by their place here; a projection or a kind this
// build does not know has no number and is never published.
constexpr history::RevisionKindTag kNumberedKinds[] = {
    history::RevisionKindTag::Save,  history::RevisionKindTag::External, history::RevisionKindTag::Restore,
    history::RevisionKindTag::ModeChange, history::RevisionKindTag::Adopted, history::RevisionKindTag::Created,
    history::RevisionKindTag::Recovery};
// Only the length is checked here. A kind's place in the table is the number that travels, so a
// new kind goes at the end together with a higher kRevisionKindCount; a reordering would still
// compile and change the meaning of records already shared.
static_assert(std::size(kNumberedKinds) == sp::kRevisionKindCount);

// Scans for the tag and returns its index: Save gives 0, Restore 2, Recovery 6. A tag outside the
// table gives nothing, which makes decode_pending_history_record drop the revision.
std::optional<std::uint32_t> revision_kind_number(history::RevisionKindTag tag) {
  for (std::uint32_t i = 0; i < std::size(kNumberedKinds); ++i) {
    if (kNumberedKinds[i] == tag) return i;
  }
  return std::nullopt;
}

sp::HistoryProvenance provenance_of(const history::Provenance& p) {
  switch (p.kind) {
    case history::Provenance::Kind::Observed: return {sp::HistoryProvenance::Observed{}};
    case history::Provenance::Kind::Recovery: return {sp::HistoryProvenance::Recovery{}};
    case history::Provenance::Kind::Restore:
      return {sp::HistoryProvenance::Restore{p.source.page, p.source.actor, static_cast<std::uint64_t>(p.source.seq)}};
  }
  return {};
}

// The record's content: its held text inline, or the blob it travels in.
std::optional<sp::HistoryContent> content_of(const history::ContentState& state, history::TextFlag flag,
                                             const std::optional<std::string>& text,
                                             const std::optional<PendingBlobRef>& blob) {
  const bool utf8 = flag == history::TextFlag::Text;
  // The order of these tests matters: a state of None wins over whatever was passed along, a blob
  // wins over a text, and a missing text without a blob gives nothing. A held text of zero length
  // still goes inline, since the optional is tested and not the length.
  if (state.kind == history::ContentState::Kind::None) return sp::HistoryContent{sp::HistoryContent::None{}};
  if (blob) return sp::HistoryContent{sp::HistoryContent::Blob{blob->length, blob->sha256, utf8, blob->nonce}};
  if (!text) return std::nullopt;
  return sp::HistoryContent{sp::HistoryContent::Inline{sp::Bytes(text->begin(), text->end()), utf8}};
}

}  // namespace

std::optional<history::RevisionKindTag> revision_kind_of_number(std::uint32_t number) {
  // Bounded before it indexes the table, because the number comes from a shared record: 6 is
  // Recovery, 7 already gives nothing.
  if (number >= std::size(kNumberedKinds)) return std::nullopt;
  return kNumberedKinds[number];
}

std::optional<PendingHistoryRecord> decode_pending_history_record(const history::HistoryRecord& record,
                                                                  const sp::Nonce& nonce,
                                                                  std::optional<std::string> text,
                                                                  const std::optional<PendingBlobRef>& blob) {
  if (!history::is_publishable_record(record)) return std::nullopt;
  PendingHistoryRecord out;
  out.actor = record.actor;
  out.seq = record.seq;
  out.nonce = nonce;
  out.record.minted_at_ms = static_cast<std::uint64_t>(record.minted_at_ms);
  if (const auto* c = record.content(); c && c->kind == history::ContentState::Kind::Present) {
    // A text no longer held cannot be published inline; with a blob assigned the upload tells.
    if (!text && !blob) return std::nullopt;
    // The hash stays set when the text travels in a blob, although `text` may then be empty.
    out.text = c->digest;
    // Set only for present content. The calls below pass out.blob instead of the parameter, so a
    // reference given for a record without present content never reaches the encoding.
    out.blob = blob;
  }
  if (const auto* r = record.revision()) {
    auto kind = revision_kind_number(r->kind.tag);
    auto content = content_of(r->content, r->text, text, out.blob);
    if (!kind || !content) return std::nullopt;
    out.record.body = sp::HistoryRevision{record.page, r->path, *kind, r->actors, provenance_of(r->provenance),
                                          std::move(*content)};
  } else if (const auto* k = record.checkpoint()) {
    auto content = content_of(k->content, k->text, text, out.blob);
    if (!content) return std::nullopt;
    out.record.body = sp::HistoryCheckpoint{k->checkpoint_id, record.page, static_cast<std::uint64_t>(k->at_ms),
                                            std::move(*content), k->label};
  } else if (const auto* b = std::get_if<history::BindBody>(&record.body)) {
    out.record.body = sp::HistoryBind{record.page, b->generation, b->page_id};
  } else {
    // Whatever the branches above did not take is encoded as a forget, so a new body type needs
    // its own branch before this one.
    out.record.body = sp::HistoryForget{record.page};
  }
  return out;
}

Result<std::optional<PendingHistoryRecord>> pending_from_row(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                             const history::StoredRecordRow& row, const sp::Nonce& nonce) {
  using Out = std::optional<PendingHistoryRecord>;
  auto record = history::decode_history_record(row);
  // A row that does not decode is nothing rather than an error, so it does not stop the selection
  // of the rows after it.
  if (!record) return Out();
  // All four columns must be set: a row with a blob id but no hash answers nothing here and is
  // treated as having no blob.
  auto ref_stmt = conn.prepare_cached(
      "SELECT blob, blob_nonce, blob_len, blob_sha FROM history_records WHERE plane = ?1 AND actor = ?2 AND seq = ?3 "
      "AND blob IS NOT NULL AND blob_nonce IS NOT NULL AND blob_len IS NOT NULL AND blob_sha IS NOT NULL");
  if (!ref_stmt) return std::unexpected(std::move(ref_stmt.error()));
  // The statement is cached, and an early return further down can leave it in the middle of a
  // step. SQLite refuses to bind in that state, so the reset comes first.
  if (auto r = ref_stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ref_stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ref_stmt->bind_blob(2, history::actor_blob(record->actor)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = ref_stmt->bind(3, static_cast<std::int64_t>(record->seq)); !r) return std::unexpected(std::move(r.error()));
  auto has_ref = ref_stmt->step();
  if (!has_ref) return std::unexpected(std::move(has_ref.error()));
  std::optional<PendingBlobRef> blob;
  if (*has_ref) {
    PendingBlobRef ref;
    const auto len = ref_stmt->column_int(2);
    // The reference is taken whole or not at all: one part of the wrong size, or a negative
    // length, leaves `blob` empty and the row falls back to its held text.
    if (copy_exact(ref_stmt->column_blob(0), ref.blob) && copy_exact(ref_stmt->column_blob(1), ref.nonce) &&
        copy_exact(ref_stmt->column_blob(3), ref.sha256) && len >= 0) {
      ref.length = static_cast<std::uint64_t>(len);
      blob = ref;
    }
  }
  // Comes after the copies above, because the bytes SQLite hands out for a column do not outlive
  // the reset.
  if (auto r = ref_stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  std::optional<std::string> text;
  // The text is loaded only when no blob is assigned, since content_of would ignore it otherwise.
  if (const auto* c = record->content(); !blob && c && c->kind == history::ContentState::Kind::Present) {
    auto held = history::read_history_content(conn, c->digest);
    if (!held) return std::unexpected(std::move(held.error()));
    text = std::move(*held);
  }
  return decode_pending_history_record(*record, nonce, std::move(text), blob);
}

Result<std::vector<PendingHistoryRecord>> select_pending_history_records(sqlite::Connection& conn,
                                                                         const history::HistoryPlane& plane,
                                                                         std::uint64_t actor,
                                                                         std::optional<std::uint64_t> seq,
                                                                         std::string_view order, std::size_t limit) {
  using Out = std::vector<PendingHistoryRecord>;
  Out out;
  if (limit == 0) return out;
  // `order` becomes part of the SQL text, so it has to be a clause fixed in code, never outside
  // input. IS NOT 'owed' keeps rows whose content_state is NULL, which <> would drop, and the left
  // join keeps records that have no content row.
  const std::string sql = "SELECT " + std::string(history::kHistoryRecordColumns) +
                          ", r.nonce FROM history_records r LEFT JOIN history_content c ON c.hash = r.content WHERE "
                          "r.plane = ?1 AND r.shared = 0 AND r.actor = ?2 AND r.content_state IS NOT 'owed' AND "
                          "(?3 IS NULL OR r.seq = ?3) ORDER BY " +
                          std::string(order);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, history::actor_blob(actor)); !r) return std::unexpected(std::move(r.error()));
  // A bound NULL switches the seq test off, so the actor's whole pending set is walked.
  if (auto r = seq ? stmt->bind(3, static_cast<std::int64_t>(*seq)) : stmt->bind_null(3); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // The nonce is selected right after kHistoryRecordColumns, so this index holds only while that
  // list has 25 columns; both change together.
  const int nonce_column = 25;
  // The limit counts accepted records and therefore is not an SQL LIMIT. With limit 2 and rows A,
  // B, C where A cannot be published, the loop returns B and C; LIMIT 2 would return B alone, and
  // unpublishable rows at the front could block the rest.
  while (out.size() < limit) {
    auto step = stmt->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (!*step) break;
    auto row = history::read_history_record_row(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    sp::Nonce nonce{};
    // A nonce of any other length skips the row, which would otherwise be sealed under the zeroed
    // default.
    if (!copy_exact(stmt->column_blob(nonce_column), nonce)) continue;
    auto pending = pending_from_row(conn, plane, *row, nonce);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) out.push_back(std::move(**pending));
  }
  return out;
}

Result<std::vector<PendingHistoryRecord>> select_pending_history_records(history::HistoryDb& db,
                                                                         std::string_view vault_id,
                                                                         const history::HistoryPlane& plane,
                                                                         std::uint64_t actor,
                                                                         std::optional<std::uint64_t> seq,
                                                                         std::string_view order, std::size_t limit) {
  // Has to outlive the select below, which runs on the connection it holds.
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return std::vector<PendingHistoryRecord>{};
  auto out = select_pending_history_records(*hold->conn(), plane, actor, seq, order, limit);
  // Only failures are reported: a read that works says nothing about room for writes, so it must
  // not clear a full-disk flag.
  if (!out) db.exhaustion().note_data_root_result(out);
  return out;
}

OutgoingHistoryRecord seal_outgoing_history_record(const HistoryLaneContext& context,
                                                   const PendingHistoryRecord& record) {
  std::optional<sp::Id16> blob;
  if (record.blob) blob = record.blob->blob;
  // The associated data ties the sealed bytes to plane, actor, seq and blob id. A record that
  // moves to another coordinate or gains a blob has to be sealed again, as the old bytes would not
  // open there.
  const auto aad = sp::history_record_aad(context.plane, record.actor, record.seq, blob);
  return {sp::seal(context.history_key, record.nonce, aad, sp::encode_history_record(record.record)), record.actor,
          record.seq, record.nonce, blob};
}

}  // namespace tovel::sync::history_lane
