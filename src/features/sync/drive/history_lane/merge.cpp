/*
 * Merges sealed history records from the relay into the local store and keeps this device's own
 * coordinates clear of them. A poll answer goes through merge_history_answer to
 * merge_history_records, which opens the rows, raises the account's seq floor, and then lands the
 * rows and the cursor in one transaction. At a coordinate, a served record is stored, confirms the
 * local one, or pushes a differing local one to a fresh coordinate. Rows that open but cannot be
 * decoded are kept sealed, and the retry sends them through the same merge later. HistoryMergeMemo
 * carries facts from one record to the next within a transaction, so writes that change those
 * facts must update or clear it.
 */
#include "features/sync/drive/history_lane/merge.hpp"

#include <fmt/format.h>

#include <limits>
#include <tuple>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/decode.hpp"
#include "features/history/db/prune.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/history_lane/statements.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace sp = sync_protocol;

constexpr std::string_view kTarget = "tovel::sync::history_lane";
// SQLite integers are signed 64-bit. A larger unsigned value would turn negative in the casts
// below, so it is refused before it gets there.
constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

AppError out_of_range(std::string message) { return sqlite::failure(sqlite::kRange, std::move(message)); }

// Values this build's store cannot hold make a record as unreadable to it as an unknown kind.
bool fits_store(const sp::HistoryRecord& record) {
  if (record.minted_at_ms > kMaxStored) return false;
  if (const auto* r = std::get_if<sp::HistoryRevision>(&record.body)) {
    if (const auto* p = std::get_if<sp::HistoryProvenance::Restore>(&r->provenance.value)) {
      if (p->source_seq > kMaxStored) return false;
    }
    // store_history_record dereferences this lookup without a check, so a revision kind without a
    // known number has to be stopped here.
    return revision_kind_of_number(r->revision_kind).has_value();
  }
  if (const auto* c = std::get_if<sp::HistoryCheckpoint>(&record.body)) return c->at_ms <= kMaxStored;
  return true;
}

// Compiles as long as each body alternative has a page member, so a new record kind needs one too.
// The reference points into the record and lives no longer than it does.
const sp::PageId& page_of(const sp::HistoryRecord& record) {
  return std::visit([](const auto& body) -> const sp::PageId& { return body.page; }, record.body);
}

// The rows are pointed to, not copied: the caller's vector must stay alive and unchanged while
// this is in use. Unreadable rows did not open under the key; undecodable ones opened, but their
// content is not something this build can store.
struct OpenedRows {
  std::vector<OpenedHistoryRecord> opened;
  std::vector<const batch::HistoryRow*> unreadable;
  std::vector<const batch::HistoryRow*> undecodable;
};

OpenedRows open_rows(const HistoryLaneContext& context, const std::vector<batch::HistoryRow>& rows) {
  OpenedRows out;
  for (const auto& row : rows) {
    // This comes first because later steps cast seq to a signed column value and feed it into the
    // seq floor, which refuses anything above 9223372036854775807.
    if (row.seq > kMaxStored) {
      // No table of this store can name such a coordinate, so it cannot even be kept aside.
      log::warn(kTarget, "the relay served a history record at a seq this store cannot hold; it is ignored",
                {{"local_id", context.local_id}, {"actor", row.actor}, {"seq", row.seq}});
      continue;
    }
    // The additional data is built from the coordinate and the blob id next to the ciphertext, so
    // a record served under another actor, seq or blob does not open.
    const auto aad = sp::history_record_aad(context.plane, row.actor, row.seq, row.blob);
    auto plain = sp::open_sealed(context.history_key, row.nonce, aad, row.ciphertext);
    if (!plain) {
      out.unreadable.push_back(&row);
      continue;
    }
    // The empty test has to come first, since the version is read from byte 0. Another version is
    // kept for a later build and not handed to the decoder.
    if (plain->empty() || (*plain)[0] != sp::kHistoryRecordVersion) {
      out.undecodable.push_back(&row);
      continue;
    }
    auto record = sp::decode_history_record(*plain);
    if (!record || !fits_store(*record)) {
      out.undecodable.push_back(&row);
      continue;
    }
    // The plain bytes are kept beside the decoded record because local_history_record_matches
    // compares encodings byte for byte.
    out.opened.push_back({&row, std::move(*record), std::move(*plain)});
  }
  return out;
}

// Finds the forget that decides which texts of the page still count. The sort keys must stay in
// the order of the tuples compared in store_history_record: time first, then actor, then seq.
Result<std::optional<LatestForget>> latest_forget(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                  const sp::PageId& page) {
  using Out = std::optional<LatestForget>;
  auto stmt = conn.prepare_cached(
      "SELECT actor, seq, minted_at_ms, shared FROM history_records WHERE plane = ?1 AND page = ?2 AND kind = "
      "'forget' ORDER BY minted_at_ms DESC, actor DESC, seq DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, view_of(page)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return Out();
  auto actor = history::actor_of_blob(stmt->column_blob(0));
  if (!actor) return std::unexpected(AppError::sync("a history forget names an unreadable actor"));
  // The columns are copied out before the reset below, which ends the row they belong to. A share
  // state other than 1 reads as not yet shared.
  LatestForget out{stmt->column_int(2), *actor, static_cast<std::uint64_t>(stmt->column_int(1)),
                   stmt->column_int(3) == 1};
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return Out(out);
}

// None means the coordinate is free. A null nonce or blob stays an empty optional, which the later
// match tells apart from a value.
Result<std::optional<LocalShareRow>> local_share_row(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                     const batch::HistoryRow& row) {
  using Out = std::optional<LocalShareRow>;
  auto stmt = conn.prepare_cached(
      "SELECT shared, nonce, blob FROM history_records WHERE plane = ?1 AND actor = ?2 AND seq = ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = bind_coordinate(*stmt, plane, row.actor, row.seq); !r) return std::unexpected(std::move(r.error()));
  auto found = stmt->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return Out();
  LocalShareRow out;
  out.shared = static_cast<int>(stmt->column_int(0));
  if (!stmt->column_is_null(1)) out.nonce = stmt->column_blob(1);
  if (!stmt->column_is_null(2)) out.blob = stmt->column_blob(2);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return Out(std::move(out));
}

// Asked once per merge transaction: when the plane has no skipped rows, the records that follow
// can do without a DELETE each.
Result<bool> any_skipped(sqlite::Connection& conn, const history::HistoryPlane& plane) {
  auto stmt = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM history_skipped WHERE plane = ?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool any = *row && stmt->column_int(0) != 0;
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return any;
}

// One opened record against what the store holds at its coordinate.
Result<HistoryStoreOutcome> land_record(sqlite::Connection& conn, HistoryLaneContext& context,
                                        const OpenedHistoryRecord& opened, HistoryMergeMemo& memo) {
  auto local = local_share_row(conn, context.plane, *opened.row);
  if (!local) return std::unexpected(std::move(local.error()));
  // A free coordinate needs no comparison and the record goes straight to the store.
  if (!*local) return store_history_record(conn, context.plane, opened, &memo);
  // The relay has served this coordinate before and the stored record stands, so merging the same
  // rows again changes nothing.
  if ((*local)->shared == 1) return HistoryStoreOutcome::AlreadyShared;
  auto same = local_history_record_matches(conn, context.plane, opened, **local);
  if (!same) return std::unexpected(std::move(same.error()));
  // The local record may be a forget whose coordinate or share state changes here.
  memo.forgets.clear();
  // The relay already holds this very record, so it is marked as shared instead of being inserted
  // a second time, and its pending nonce is dropped.
  if (*same) {
    auto confirmed =
        run(conn, "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
            [&](sqlite::Statement& s) { return bind_coordinate(s, context.plane, opened.row->actor, opened.row->seq); });
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    return HistoryStoreOutcome::Confirmed;
  }
  // Two different records claim one coordinate, and the relay's keeps it. If a local record sits
  // at actor 7, seq 12 and the drawer gives seq 31, the local one becomes 7/31 and the served one
  // is then stored at 7/12. The move must come first, or the insert would meet an occupied
  // coordinate.
  auto moved = move_history_coordinate(conn, context.plane, opened.row->actor, opened.row->seq,
                                       context.history.random(), own_coordinate_drawer(context));
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto stored = store_history_record(conn, context.plane, opened, &memo);
  if (!stored) return stored;
  // The move is reported only together with a stored record; a record that was forgotten or
  // skipped keeps that outcome.
  return *stored == HistoryStoreOutcome::Stored ? HistoryStoreOutcome::MovedAndStored : *stored;
}

// Forgotten counts as a change although no record is stored, because a relay delete was queued.
// AlreadyShared and Skipped do not count.
bool changes(HistoryStoreOutcome outcome) {
  return outcome == HistoryStoreOutcome::Stored || outcome == HistoryStoreOutcome::Confirmed ||
         outcome == HistoryStoreOutcome::MovedAndStored || outcome == HistoryStoreOutcome::Forgotten;
}

}  // namespace

// The returned function holds a reference to the context and must not outlive it. The account is
// checked when a coordinate is drawn, so a merge that moves nothing does not fail here for lack of
// one.
DrawCoordinate own_coordinate_drawer(HistoryLaneContext& context) {
  return [&context]() -> Result<Coordinate> {
    if (!context.account) return std::unexpected(AppError::sync("a history merge needs the account store"));
    auto seq = draw_history_seq_floor(*context.account, context.actor);
    if (!seq) return std::unexpected(std::move(seq.error()));
    return Coordinate{context.actor, static_cast<std::uint64_t>(*seq)};
  };
}

// Asks the relay for records after the stored history cursor and writes nothing itself; the caller
// passes the answer on to merge_history_answer. The poll mode also carries the registry cursor,
// which is why the vault's sync store is required.
Result<HistoryPollAnswer> check_history_poll_answer(HistoryLaneContext& context) {
  if (!context.sync) return std::unexpected(AppError::sync("a history poll needs the vault's sync store"));
  auto after = read_history_cursor(context.history, context.local_id, context.plane);
  if (!after) return std::unexpected(std::move(after.error()));
  auto registry = registry_cursor(*context.sync, context.local_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  batch::BatchRequest request;
  request.vault = context.vault;
  request.mode.value = batch::BatchMode::Poll{*registry};
  request.history = batch::HistoryPlaneRequest{};
  request.history->after = *after;
  auto answer = context.relay.post_batch(request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  switch (answer->verdict) {
    case batch::BatchVerdict::Ok: break;
    // Handed back as an answer and not as an error, so the caller can tell a cursor ahead of the
    // relay from a failed poll.
    case batch::BatchVerdict::CursorOverAdvanced: return HistoryPollAnswer(CursorOverAdvanced{});
    case batch::BatchVerdict::ForeignVault:
    case batch::BatchVerdict::PushWithheld:
      return std::unexpected(AppError::sync(fmt::format("the relay gave an answer that doesn't fit a history poll ({})",
                                                        batch_verdict_name(answer->verdict))));
    case batch::BatchVerdict::Refused: return std::unexpected(unrecognised_refusal_error(answer->sentence));
    case batch::BatchVerdict::WriteRefused: return std::unexpected(AppError::write_refused());
  }
  // An accepted batch without a history part is an error. A relay that has no plane for the
  // generation answers differently: the part is there, but its through is empty, and
  // merge_history_answer treats that as waiting.
  if (!answer->history) return std::unexpected(AppError::sync("a history poll was not answered on its plane"));
  return HistoryPollAnswer(std::move(*answer->history));
}

// Merges one poll answer and then records whether more is waiting. An empty through leaves the
// cursor and the state untouched and returns a result without changes.
Result<HistoryAnswerMerge> merge_history_answer(HistoryLaneContext& context, const batch::HistoryResponse& answer) {
  if (!answer.through) {
    log::debug(kTarget, "the relay keeps no history plane for this generation; the history leg waits",
               {{"local_id", context.local_id}});
    return HistoryAnswerMerge{};
  }
  auto merged = merge_history_records(context, answer.records, answer.through);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (context.state) {
    // Runs after the merge has committed, so a failed merge leaves the earlier mark in place. A
    // cut answer means further records wait behind the new cursor; a complete one ends the
    // catching up.
    auto marked = answer.cut ? context.state->mark_history_more(context.local_id)
                             : context.state->set_history_catching_up(context.local_id, false);
    if (!marked) return std::unexpected(std::move(marked.error()));
  }
  return HistoryAnswerMerge{merged->changed, answer.cut};
}

// Rows may come from a poll, with a cursor, or from the kept undecodable rows, without one. The
// result says whether the store changed and whether sharing was paused for an update.
Result<HistoryMergeResult> merge_history_records(HistoryLaneContext& context, const std::vector<batch::HistoryRow>& rows,
                                                 std::optional<std::uint64_t> new_cursor) {
  HistoryMergeResult result;
  // An empty row list with a cursor still goes on, because the cursor has to be written.
  if (rows.empty() && !new_cursor) return result;
  const OpenedRows opened = open_rows(context, rows);

  // The floor goes up before any history write, so a capture after a crash between the two can
  // never draw a seq the relay already holds.
  std::optional<std::uint64_t> own_floor;
  // Keeps the highest seq among rows of this device's own actor: own rows at 4, 9 and 7 give a
  // floor of 9, and rows of other actors do not count.
  auto note_own = [&](const batch::HistoryRow& row) {
    if (row.actor == context.actor) own_floor = std::max(own_floor.value_or(0), row.seq);
  };
  // Undecodable rows count as well, since they opened and the relay therefore holds a record at
  // that seq. Unreadable rows are left out: the seal vouches for actor and seq only when a row
  // opens.
  for (const auto& o : opened.opened) note_own(*o.row);
  for (const auto* row : opened.undecodable) note_own(*row);
  if (own_floor) {
    if (!context.account) return std::unexpected(AppError::sync("a history merge needs the account store"));
    if (auto r = raise_history_seq_floor(*context.account, context.actor, *own_floor); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  std::size_t blobless = 0;
  // Records, skipped rows and the cursor share one transaction. If the cursor were committed apart
  // from the rows, a crash between the two could leave it past records that were not stored, and
  // the next poll would not ask for them.
  auto landed = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Made inside the transaction, so it starts empty and holds nothing from a run that was rolled
    // back.
    HistoryMergeMemo memo;
    auto skipped = any_skipped(conn, context.plane);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    memo.may_hold_skipped = *skipped;
    for (const auto& o : opened.opened) {
      auto outcome = land_record(conn, context, o, memo);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // Adds one for a record that opened but named a blob its row did not carry. The count is
      // used for warnings after the commit.
      blobless += *outcome == HistoryStoreOutcome::Skipped;
      result.changed = result.changed || changes(*outcome);
    }
    for (const auto* row : opened.unreadable) {
      if (auto r = record_history_skipped(conn, context.plane, *row, SkipReason::Unreadable); !r) return r;
    }
    for (const auto* row : opened.undecodable) {
      if (auto r = record_history_skipped(conn, context.plane, *row, SkipReason::Undecodable); !r) return r;
    }
    // The retry of kept rows passes no cursor, so the stored one stays where the last poll put it.
    if (new_cursor) {
      if (auto r = write_history_cursor(conn, context.plane, *new_cursor); !r) return r;
    }
    return tx->commit();
  }, true);
  if (!landed) return std::unexpected(std::move(landed.error()));

  // Warnings and health causes wait until the transaction has committed, so a merge that failed
  // does not report rows as skipped.
  for (const auto* row : opened.unreadable) {
    log::warn(kTarget, "a history record did not open under the vault's history key; it is skipped",
              {{"local_id", context.local_id}, {"actor", row->actor}, {"seq", row->seq}});
    context.history.note_health_cause(context.local_id, history::HealthCause::UnreadableRecord);
  }
  for (std::size_t i = 0; i < blobless; ++i) {
    log::warn(kTarget, "a history record names a text the relay did not send with it; it is skipped",
              {{"local_id", context.local_id}});
    context.history.note_health_cause(context.local_id, history::HealthCause::UnreadableRecord);
  }
  if (!opened.undecodable.empty()) {
    log::warn(kTarget, "a newer build wrote a history record this one cannot read; sharing history waits for an update",
              {{"local_id", context.local_id}});
    // Pausing takes a separate step after the commit, when the undecodable rows are already kept
    // for the retry. The reason "update" is the same one that retry_undecodable_history_records
    // clears, so the two strings must stay equal.
    if (auto r = pause_history_sharing(context.history, context.local_id, context.plane, "update", lane_now_ms(context)); !r) {
      return std::unexpected(std::move(r.error()));
    }
    result.paused_for_update = true;
  }
  return result;
}

// Gives the kept rows another chance with the current decoder. A row that decodes and is stored
// loses its skipped entry in store_history_record; one that still does not decode is written back
// by the merge, which also sets the pause again.
Result<HistoryMergeResult> retry_undecodable_history_records(HistoryLaneContext& context) {
  std::vector<batch::HistoryRow> rows;
  {
    // The enclosing block ends the reader hold before merge_history_records asks for the writer.
    auto hold = history::hold_history_reader(context.history, context.local_id);
    if (!hold) return std::unexpected(std::move(hold.error()));
    if (!hold->conn()) return HistoryMergeResult{};
    Result<void> read = [&]() -> Result<void> {
      auto stmt = hold->conn()->prepare_cached(
          "SELECT actor, seq, nonce, blob, ciphertext FROM history_skipped WHERE plane = ?1 AND reason = "
          "'undecodable' ORDER BY actor, seq");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->reset(); !r) return r;
      if (auto r = stmt->bind_blob(1, view_of(context.plane)); !r) return r;
      for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(std::move(step.error()));
        if (!*step) return {};
        batch::HistoryRow row;
        auto actor = history::actor_of_blob(stmt->column_blob(0));
        const auto seq = stmt->column_int(1);
        sp::Id16 blob{};
        // A null blob means the record was served without one. The difference matters, because the
        // blob id goes into the additional data and a wrong value would keep the row from opening.
        const bool has_blob = !stmt->column_is_null(3);
        // A kept row this build cannot even address again stays where it is.
        if (!actor || seq < 0 || !copy_exact(stmt->column_blob(2), row.nonce) ||
            (has_blob && !copy_exact(stmt->column_blob(3), blob))) {
          continue;
        }
        row.actor = *actor;
        row.seq = static_cast<std::uint64_t>(seq);
        if (has_blob) row.blob = blob;
        const std::string sealed = stmt->column_blob(4);
        row.ciphertext.assign(sealed.begin(), sealed.end());
        rows.push_back(std::move(row));
      }
    }();
    if (!read) {
      context.history.exhaustion().note_data_root_result(read);
      return std::unexpected(std::move(read.error()));
    }
  }
  // No cursor is passed, because these rows were already counted when the cursor moved past them.
  auto merged = merge_history_records(context, rows, std::nullopt);
  if (!merged) return merged;
  // With no kept rows the merge returns at once without a pause, so this also lifts a pause that
  // has nothing left behind it.
  if (!merged->paused_for_update) {
    if (auto r = clear_history_pause(context.history, context.local_id, context.plane, "update"); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return merged;
}

// Stores one served record whose coordinate is free, inside the caller's transaction. A text older
// than the page's latest forget is not stored but queued for deletion on the relay, and a text
// whose blob was not served is recorded as skipped. Without a memo the same facts are read from
// the store for this record alone.
Result<HistoryStoreOutcome> store_history_record(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                                 const OpenedHistoryRecord& opened, HistoryMergeMemo* memo) {
  const batch::HistoryRow& served = *opened.row;
  const sp::HistoryRecord& record = opened.record;
  // A record that opens now replaces an earlier skipped entry at its coordinate, which would
  // otherwise be retried or reported beside the stored record.
  if (!memo || memo->may_hold_skipped) {
    auto unskip = run(conn, "DELETE FROM history_skipped WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                      [&](sqlite::Statement& s) { return bind_coordinate(s, plane, served.actor, served.seq); });
    if (!unskip) return std::unexpected(std::move(unskip.error()));
  }
  auto skip_unreadable = [&]() -> Result<HistoryStoreOutcome> {
    // The plane now has a skipped row even if the first check found none, so later records in this
    // transaction must run the DELETE above again.
    if (memo) memo->may_hold_skipped = true;
    if (auto s = record_history_skipped(conn, plane, served, SkipReason::Unreadable); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return HistoryStoreOutcome::Skipped;
  };

  const auto& page = page_of(record);
  // Forgets act on texts alone. Binds and other forgets are stored whatever their age, so they do
  // not need the lookup below.
  const bool has_text = std::holds_alternative<sp::HistoryRevision>(record.body) ||
                        std::holds_alternative<sp::HistoryCheckpoint>(record.body);
  if (has_text) {
    std::optional<LatestForget> latest;
    // An entry that holds no forget is an answer too: the page was looked up and had none, so the
    // store is not asked again.
    if (memo && memo->forgets.contains(page)) {
      latest = memo->forgets.at(page);
    } else {
      auto forget = latest_forget(conn, plane, page);
      if (!forget) return std::unexpected(std::move(forget.error()));
      latest = *forget;
      if (memo) memo->forgets.emplace(page, latest);
    }
    if (latest) {
      const auto& f = *latest;
      const auto mine = std::tuple(static_cast<std::int64_t>(record.minted_at_ms), served.actor, served.seq);
      // Ties in time are settled by actor and then seq, giving the same result whatever order the
      // records arrive in. Against a forget at (1000, 5, 8), a revision at (1000, 5, 7) is
      // dropped, while (1000, 5, 9) and (1001, 1, 1) are stored.
      if (mine < std::tuple(f.minted_at_ms, f.actor, f.seq)) {
        std::optional<history::GateCoordinate> gate;
        // A forget the relay does not hold yet is named as the gate of the delete.
        // move_history_coordinate rewrites that gate if the forget changes its coordinate later.
        if (!f.shared) gate = history::GateCoordinate{f.actor, static_cast<std::int64_t>(f.seq)};
        auto queued = history::insert_history_relay_delete(conn, plane, served.actor,
                                                           static_cast<std::int64_t>(served.seq), gate);
        if (!queued) return std::unexpected(std::move(queued.error()));
        return HistoryStoreOutcome::Forgotten;
      }
    }
  }

  history::HistoryRecordRow row;
  row.plane = plane;
  row.actor = served.actor;
  row.seq = static_cast<std::int64_t>(served.seq);
  row.page = page;
  row.minted_at_ms = static_cast<std::int64_t>(record.minted_at_ms);
  // The row comes from the relay, so it is shared from the start and not treated as this device's
  // own, even when the actor is this device's.
  row.own = false;
  row.shared = 1;
  std::optional<std::string> display_path;
  if (const auto* r = std::get_if<sp::HistoryRevision>(&record.body)) {
    display_path = r->path;
    row.kind = "revision";
    row.path = r->path;
    // The lookup is dereferenced unchecked; open_rows passes on only revisions for which
    // fits_store found a kind.
    row.revision_kind = std::string(history::RevisionKind{*revision_kind_of_number(r->revision_kind), {}}.label());
    row.actors = history::encode_actor_list(r->actors);
    if (std::holds_alternative<sp::HistoryProvenance::Recovery>(r->provenance.value)) {
      row.provenance = history::Provenance{history::Provenance::Kind::Recovery, {}};
    } else if (const auto* p = std::get_if<sp::HistoryProvenance::Restore>(&r->provenance.value)) {
      row.provenance = history::Provenance{history::Provenance::Kind::Restore,
                                           {p->source_page, p->source_actor, static_cast<std::int64_t>(p->source_seq)}};
    } else {
      row.provenance = history::Provenance{};
    }
    auto content = store_history_content(conn, r->content, served.blob, row);
    if (!content) return std::unexpected(std::move(content.error()));
    // The skip happens before the page, record or binding is written, so nothing of this record
    // stays behind except its skipped entry.
    if (!*content) return skip_unreadable();
  } else if (const auto* c = std::get_if<sp::HistoryCheckpoint>(&record.body)) {
    row.kind = "checkpoint";
    row.at_ms = static_cast<std::int64_t>(c->at_ms);
    row.checkpoint_id = std::string(view_of(c->checkpoint));
    // The store keeps no empty label; an empty one reads as none.
    if (c->label && !c->label->empty()) row.label = *c->label;
    auto content = store_history_content(conn, c->content, served.blob, row);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return skip_unreadable();
  } else if (const auto* b = std::get_if<sp::HistoryBind>(&record.body)) {
    row.kind = "bind";
    row.generation = std::string(view_of(b->generation));
    row.page_id = std::string(view_of(b->sync_page));
  } else {
    // Whatever is not named above is stored as a forget, so a new record kind needs its own branch
    // before this one.
    row.kind = "forget";
  }

  // The page row is made before the record that names it. A page that already exists keeps its
  // display path, and the memo avoids repeating the insert for further records of the same page.
  if (!memo || !memo->pages_present.contains(page)) {
    auto paged = run(conn, "INSERT OR IGNORE INTO history_pages (id, display_path) VALUES (?1, ?2)",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto r = s.bind_blob(1, view_of(page)); !r) return r;
                       return s.bind(2, display_path);
                     });
    if (!paged) return std::unexpected(std::move(paged.error()));
    if (memo) memo->pages_present.insert(page);
  }
  // Only the first revision of a page can fill a display path that is still empty.
  if (display_path && (!memo || memo->pages_shown.insert(page).second)) {
    // A page first met through a checkpoint, bind or forget is created without a display path; its
    // first revision then supplies one here. A page that has a path, or a retired one, is not
    // relabelled by a peer's record.
    auto shown = run(conn,
                     "UPDATE history_pages SET display_path = ?2 WHERE id = ?1 AND display_path IS NULL AND path IS "
                     "NULL AND retired_path IS NULL",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto r = s.bind_blob(1, view_of(page)); !r) return r;
                       return s.bind(2, std::string_view(*display_path));
                     });
    if (!shown) return std::unexpected(std::move(shown.error()));
  }
  if (auto r = history::insert_history_record(conn, row); !r) return std::unexpected(std::move(r.error()));
  if (memo && row.kind == "forget") {
    // The memo must follow the insert just made, or a text later in the batch would be measured
    // against an outdated forget.
    if (const auto known = memo->forgets.find(page); known != memo->forgets.end()) {
      const LatestForget stored{row.minted_at_ms, served.actor, served.seq, true};
      auto& latest = known->second;
      // Replaces the remembered forget only when the new one is later: with (1000, 5, 8) known,
      // one at (900, 9, 9) changes nothing and one at (1000, 6, 1) takes over.
      if (!latest || std::tuple(latest->minted_at_ms, latest->actor, latest->seq) <
                         std::tuple(stored.minted_at_ms, stored.actor, stored.seq)) {
        latest = stored;
      }
    }
    // A page not asked about yet is read from the store when it is, this forget included.
  }
  if (const auto* b = std::get_if<sp::HistoryBind>(&record.body)) {
    // The binding is written in the same transaction as its bind record. The triple may already be
    // there, for example from this device's own bind, and is then left alone.
    auto bound = run(conn, "INSERT OR IGNORE INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto r = s.bind_blob(1, view_of(b->generation)); !r) return r;
                       if (auto r = s.bind_blob(2, view_of(b->sync_page)); !r) return r;
                       return s.bind_blob(3, view_of(page));
                     });
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return HistoryStoreOutcome::Stored;
}

// Fills the content columns of row and stores an inline text. False means the record refers to a
// blob but its row carried no blob id, which leaves nothing to fetch; the caller then skips the
// record.
Result<bool> store_history_content(sqlite::Connection& conn, const sp::HistoryContent& content,
                                   const std::optional<sp::Id16>& served_blob, history::HistoryRecordRow& row) {
  if (const auto* in = std::get_if<sp::HistoryContent::Inline>(&content.value)) {
    // The hash is computed from the bytes here, so the key of an inline text does not depend on a
    // value sent by a peer.
    const auto hash = sp::sha256(in->bytes);
    const std::string_view bytes(reinterpret_cast<const char*>(in->bytes.data()), in->bytes.size());
    auto held = run(conn, "INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)",
                    [&](sqlite::Statement& s) -> Result<void> {
                      if (auto r = s.bind_blob(1, view_of(hash)); !r) return r;
                      if (auto r = s.bind_blob(2, bytes); !r) return r;
                      return s.bind(3, std::int64_t{log::is_valid_utf8(bytes) ? 1 : 0});
                    });
    if (!held) return std::unexpected(std::move(held.error()));
    row.content = hash;
    row.content_state = "present";
    return true;
  }
  if (const auto* ref = std::get_if<sp::HistoryContent::Blob>(&content.value)) {
    if (!served_blob) return false;
    if (ref->length > kMaxStored) return std::unexpected(out_of_range("a history text's length is out of range"));
    auto stmt = conn.prepare_cached("SELECT 1 FROM history_content WHERE hash = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind_blob(1, view_of(ref->sha256)); !r) return std::unexpected(std::move(r.error()));
    auto found = stmt->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
    // A text already held under this hash makes the record present at once, and the blob is not
    // fetched.
    if (*found) {
      row.content = ref->sha256;
      row.content_state = "present";
    } else {
      // These columns are what the fetch later reads. The blob id comes from the served row, while
      // length, hash and nonce come from inside the sealed record. For the content column the row
      // keeps its default until the text lands.
      row.content_state = "owed";
      row.blob = std::string(view_of(*served_blob));
      row.blob_len = static_cast<std::int64_t>(ref->length);
      row.blob_sha = std::string(view_of(ref->sha256));
      row.blob_nonce = std::string(view_of(ref->nonce));
    }
    return true;
  }
  // Content that is neither inline nor a blob has no text to hold or fetch.
  row.content_state = "none";
  return true;
}

// Tells whether the local record at the coordinate is the one the relay served. The cheap nonce
// and blob comparisons come first; then the local row is rebuilt as a record, encoded, and
// compared with the opened bytes. This relies on the encoder giving the same bytes for the same
// record.
Result<bool> local_history_record_matches(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                          const OpenedHistoryRecord& served, const LocalShareRow& local) {
  const batch::HistoryRow& row = *served.row;
  // A pending record was sealed under its stored nonce, so a different or absent one means the
  // relay holds something else. Other share states skip this test, since a moved row with shared =
  // 2, for one, has no nonce.
  if (local.shared == 0 && (!local.nonce || *local.nonce != view_of(row.nonce))) return false;
  // Both sides must agree on whether there is a blob before the ids are compared, since row.blob
  // is read on the next line.
  if (local.blob.has_value() != row.blob.has_value()) return false;
  if (local.blob && *local.blob != view_of(*row.blob)) return false;
  auto stmt = conn.prepare_cached("SELECT " + std::string(history::kHistoryRecordColumns) +
                                  std::string(history::kHistoryRecordFrom) +
                                  "WHERE r.plane = ?1 AND r.actor = ?2 AND r.seq = ?3");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = bind_coordinate(*stmt, plane, row.actor, row.seq); !r) return std::unexpected(std::move(r.error()));
  auto found = stmt->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  auto stored = history::read_history_record_row(*stmt);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (!stored) return false;  // a row that does not read is not the same record
  auto pending = pending_from_row(conn, plane, *stored, row.nonce);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // A local row that cannot be rebuilt as a record counts as different, and land_record then moves
  // it away.
  if (!*pending) return false;
  return sp::encode_history_record((*pending)->record) == served.payload;
}

// Keeps a note of a row that could not be stored. An undecodable row keeps nonce, blob and
// ciphertext so that a later build can open it again; an unreadable one keeps just its coordinate
// and reason. A new entry replaces the earlier one.
Result<void> record_history_skipped(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                    const batch::HistoryRow& row, SkipReason reason) {
  return run(conn,
             "INSERT OR REPLACE INTO history_skipped (plane, actor, seq, reason, nonce, blob, ciphertext) VALUES (?1, "
             "?2, ?3, ?4, ?5, ?6, ?7)",
             [&](sqlite::Statement& s) -> Result<void> {
               if (auto r = bind_coordinate(s, plane, row.actor, row.seq); !r) return r;
               const bool keep = reason == SkipReason::Undecodable;
               if (auto r = s.bind(4, std::string_view(keep ? "undecodable" : "unreadable")); !r) return r;
               if (!keep) {
                 // SQLite keeps earlier bindings across a reset, so the three columns are bound to
                 // null explicitly and cannot take over another row's values.
                 for (int i = 5; i <= 7; ++i) {
                   if (auto r = s.bind_null(i); !r) return r;
                 }
                 return {};
               }
               if (auto r = s.bind_blob(5, view_of(row.nonce)); !r) return r;
               if (auto r = row.blob ? s.bind_blob(6, view_of(*row.blob)) : s.bind_null(6); !r) return r;
               return s.bind_blob(7, std::string_view(reinterpret_cast<const char*>(row.ciphertext.data()),
                                                      row.ciphertext.size()));
             });
}

// Gives a local record a new coordinate and makes the rows that point at it follow. Run it inside
// a transaction: a failure between the updates would leave gates or sources at the old coordinate,
// which another record may take next.
Result<Coordinate> move_history_coordinate(sqlite::Connection& conn, const history::HistoryPlane& plane,
                                           std::uint64_t old_actor, std::uint64_t old_seq, RandomSource& random,
                                           const DrawCoordinate& draw) {
  auto next = draw();
  if (!next) return std::unexpected(std::move(next.error()));
  const auto [actor, seq] = *next;
  if (seq > kMaxStored) return std::unexpected(out_of_range("a drawn history seq is out of range"));
  // The coordinate is part of what is sealed, so the moved record is a new message, and a nonce
  // must not serve two messages under one key.
  auto nonce = fresh_nonce(random);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const std::string old_blob = history::actor_blob(old_actor);
  const std::string new_blob = history::actor_blob(actor);
  const auto old_s = static_cast<std::int64_t>(old_seq);
  const auto new_s = static_cast<std::int64_t>(seq);

  // A row with shared = 2 keeps that state and gets no nonce; other rows become pending with the
  // fresh one. SQLite reads the old row for each expression, so both CASE tests see the state
  // before the move.
  auto moved = run(conn,
                   "UPDATE history_records SET actor = ?4, seq = ?5, nonce = CASE WHEN shared = 2 THEN NULL ELSE ?6 "
                   "END, shared = CASE WHEN shared = 2 THEN 2 ELSE 0 END WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                   [&](sqlite::Statement& s) -> Result<void> {
                     if (auto r = bind_coordinate(s, plane, old_actor, old_seq); !r) return r;
                     if (auto r = s.bind_blob(4, new_blob); !r) return r;
                     if (auto r = s.bind(5, new_s); !r) return r;
                     return s.bind_blob(6, view_of(*nonce));
                   });
  if (!moved) return std::unexpected(std::move(moved.error()));
  // Deletes gated by a moved forget must follow it, or they would wait on whichever record holds
  // the old coordinate afterwards.
  auto regated = run(conn,
                     "UPDATE history_relay_deletes SET gate_actor = ?3, gate_seq = ?4 WHERE plane = ?5 AND gate_actor "
                     "= ?1 AND gate_seq = ?2",
                     [&](sqlite::Statement& s) -> Result<void> {
                       if (auto r = s.bind_blob(1, old_blob); !r) return r;
                       if (auto r = s.bind(2, old_s); !r) return r;
                       if (auto r = s.bind_blob(3, new_blob); !r) return r;
                       if (auto r = s.bind(4, new_s); !r) return r;
                       return s.bind_blob(5, view_of(plane));
                     });
  if (!regated) return std::unexpected(std::move(regated.error()));
  // A pending record that names the moved one as its source will encode differently from now on,
  // so it needs a fresh nonce too. This has to run before the loop below, which rewrites the very
  // source columns the condition searches.
  if (auto r = renonce_pending_history_records(conn, "own = 1 AND source_actor = ?1 AND source_seq = ?2", old_blob,
                                               old_s, random);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Restore sources of own records and the page marks are repointed; left alone, they would name
  // the served record that takes over the old coordinate.
  for (std::string_view sql :
       {std::string_view("UPDATE history_records SET source_actor = ?3, source_seq = ?4 WHERE own = 1 AND source_actor "
                         "= ?1 AND source_seq = ?2"),
        std::string_view("UPDATE history_pages SET mark_source_actor = ?3, mark_source_seq = ?4 WHERE "
                         "mark_source_actor = ?1 AND mark_source_seq = ?2")}) {
    auto pointed = run(conn, sql, [&](sqlite::Statement& s) -> Result<void> {
      if (auto r = s.bind_blob(1, old_blob); !r) return r;
      if (auto r = s.bind(2, old_s); !r) return r;
      if (auto r = s.bind_blob(3, new_blob); !r) return r;
      return s.bind(4, new_s);
    });
    if (!pointed) return std::unexpected(std::move(pointed.error()));
  }
  return Coordinate{actor, seq};
}

// Gives new nonces to pending records whose payload is about to change. The condition is spliced
// into the SQL text, so it must be a constant of the program, with its values passed as ?1 and ?2.
// If b is none, the condition may use ?1 alone. Rows without a nonce are left as they are.
Result<void> renonce_pending_history_records(sqlite::Connection& conn, std::string_view condition, std::string_view a,
                                             std::optional<std::int64_t> b, RandomSource& random) {
  auto select = conn.prepare("SELECT plane, actor, seq FROM history_records WHERE shared = 0 AND nonce IS NOT NULL AND (" +
                             std::string(condition) + ")");
  if (!select) return std::unexpected(std::move(select.error()));
  if (auto r = select->bind_blob(1, a); !r) return r;
  if (b) {
    if (auto r = select->bind(2, *b); !r) return r;
  }
  struct Key {
    std::string plane, actor;
    std::int64_t seq;
  };
  // The keys are gathered before the first UPDATE, so the table is not changed while the SELECT is
  // still walking through it.
  std::vector<Key> keys;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    keys.push_back({select->column_blob(0), select->column_blob(1), select->column_int(2)});
  }
  for (const auto& key : keys) {
    // Drawn inside the loop, so no two records share a nonce from one draw.
    auto nonce = fresh_nonce(random);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto r = run(conn, "UPDATE history_records SET nonce = ?4 WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                 [&](sqlite::Statement& s) -> Result<void> {
                   if (auto q = s.bind_blob(1, key.plane); !q) return q;
                   if (auto q = s.bind_blob(2, key.actor); !q) return q;
                   if (auto q = s.bind(3, key.seq); !q) return q;
                   return s.bind_blob(4, view_of(*nonce));
                 });
    if (!r) return r;
  }
  return {};
}

// A plane without a cursor row starts at 0, which asks for its records from the beginning.
Result<std::uint64_t> query_history_cursor(sqlite::Connection& conn, const history::HistoryPlane& plane) {
  auto stmt = conn.prepare_cached("SELECT after FROM history_cursor WHERE plane = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::uint64_t{0};
  const std::int64_t after = stmt->column_int(0);
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  // A negative value would turn into a huge cursor when cast, -1 into 18446744073709551615, so it
  // reads as 0 and the plane is polled from the start.
  return after < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(after);
}

// Reads the cursor outside a write transaction. A vault whose history store has no connection
// reads as 0, like a plane without a cursor row.
Result<std::uint64_t> read_history_cursor(history::HistoryDb& db, std::string_view vault_id,
                                          const history::HistoryPlane& plane) {
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return std::uint64_t{0};
  auto after = query_history_cursor(*hold->conn(), plane);
  if (!after) db.exhaustion().note_data_root_result(after);
  return after;
}

// Sets the cursor to the given value even if it is lower than the stored one. Keeping it in step
// with the stored records is the caller's job, done by writing both in one transaction.
Result<void> write_history_cursor(sqlite::Connection& conn, const history::HistoryPlane& plane, std::uint64_t after) {
  if (after > kMaxStored) return std::unexpected(out_of_range("the history cursor is out of range"));
  return run(conn,
             "INSERT INTO history_cursor (plane, after) VALUES (?1, ?2) ON CONFLICT(plane) DO UPDATE SET after = "
             "excluded.after",
             [&](sqlite::Statement& s) -> Result<void> {
               if (auto r = s.bind_blob(1, view_of(plane)); !r) return r;
               return s.bind(2, static_cast<std::int64_t>(after));
             });
}

// Raises the actor's floor and does not lower it: with 9 stored, 5 leaves 9 and 12 makes it 12, so
// repeating a merge or taking answers out of order does no harm.
Result<void> raise_history_seq_floor(AccountStore& store, std::uint64_t actor, std::uint64_t floor) {
  // The lambda brings every way out, the range error included, to the one note_write call below.
  Result<void> out = [&]() -> Result<void> {
    if (floor > kMaxStored) return std::unexpected(out_of_range("a history seq floor is out of range"));
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // The statement is declared after the lock and so destroyed before it, which finalizes it
    // while the connection is still held.
    auto stmt = (*held)->prepare(
        "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, ?2)\n"
        "ON CONFLICT(actor) DO UPDATE SET floor = MAX(floor, excluded.floor)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_u64(1, actor); !r) return r;
    if (auto r = stmt->bind(2, static_cast<std::int64_t>(floor)); !r) return r;
    return stmt->run();
  }();
  store.note_write(out);
  return out;
}

}  // namespace tovel::sync::history_lane
