/*
 * Sends batches of sealed records and owed deletes to the relay and writes each verdict back to
 * the local history store. A record's shared column carries the state: 0 is pending, 1 is on the
 * relay, 2 stays on this device. push_history_records sorts the reply into stored, refused and
 * held records; stored ones move to 1, refused ones go through settle_refused_history_records to
 * 2, and a hold goes to classify_history_pause, which may write a pause row. Both moves require
 * shared = 0, so a settled record is not changed again. Upload sessions and relay blobs are
 * cleaned up only after the matching commit.
 */
#include "features/sync/drive/history_lane/push.hpp"

#include <fmt/format.h>

#include <map>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";


// There is no default label, so a compiler can point out an enumerator added later; the final
// return covers a value outside the named ones.
std::string_view outcome_name(batch::HistoryWriteOutcome o) {
  using O = batch::HistoryWriteOutcome;
  switch (o) {
    case O::Stored: return "Stored";
    case O::Refused: return "Refused";
    case O::MissingBlob: return "MissingBlob";
    case O::Quota: return "Quota";
    case O::Capped: return "Capped";
    case O::Deferred: return "Deferred";
    case O::Other: return "Other";
  }
  return "Other";
}

// The choice of "update" for everything else matters, because pause_history_sharing never replaces
// that reason and publish_history ends its pass on it. classify_history_pause passes only Quota,
// Capped and Update.
std::string_view reason_of(HistoryHold hold) {
  switch (hold) {
    case HistoryHold::Quota: return "quota";
    case HistoryHold::Capped: return "capped";
    default: return "update";
  }
}

// Runs `sql` once per coordinate in one transaction; ?1 plane, ?2 actor, ?3 seq.
Result<void> for_each_in_transaction(HistoryLaneContext& context, std::string_view sql,
                                     const std::vector<Coordinate>& coordinates) {
  // An empty list returns before the writer is taken, so callers can pass their lists on without
  // checking.
  if (coordinates.empty()) return {};
  return with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    // The commit is reached only after each coordinate has run, so a failure halfway does not
    // commit the ones before it.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const auto& [actor, seq] : coordinates) {
      // The same statement serves each coordinate, and SQLite takes new bindings only after a
      // reset.
      if (auto r = stmt->reset(); !r) return r;
      if (auto r = stmt->bind_blob(1, view_of(context.plane)); !r) return r;
      if (auto r = stmt->bind_blob(2, history::actor_blob(actor)); !r) return r;
      // SQLite integers are signed 64-bit, so the unsigned seq is cast on the way in and cast back
      // where it is read.
      if (auto r = stmt->bind(3, static_cast<std::int64_t>(seq)); !r) return r;
      if (auto r = stmt->run(); !r) return r;
    }
    return tx->commit();
  });
}

}  // namespace

std::string_view batch_verdict_name(batch::BatchVerdict v) {
  switch (v) {
    case batch::BatchVerdict::Ok: return "Ok";
    case batch::BatchVerdict::CursorOverAdvanced: return "CursorOverAdvanced";
    case batch::BatchVerdict::ForeignVault: return "ForeignVault";
    case batch::BatchVerdict::PushWithheld: return "PushWithheld";
    case batch::BatchVerdict::Refused: return "Refused";
    case batch::BatchVerdict::WriteRefused: return "WriteRefused";
  }
  return "Other";
}

std::int64_t lane_now_ms(const HistoryLaneContext& context) {
  return static_cast<std::int64_t>(unix_now_ms(context.clock ? *context.clock : system_clock()));
}

// Keeps one row per plane, and both CASE expressions read the row as it was before the update.
// Quota at 100 and again at 200 stays quota since 100; capped at 300 gives capped since 300;
// update at 400 gives update since 400; quota at 500 then changes nothing. So since_ms tells when
// the current reason began, not when it was last seen.
Result<void> pause_history_sharing(history::HistoryDb& db, std::string_view vault_id,
                                   const history::HistoryPlane& plane, std::string_view reason, std::int64_t since_ms) {
  return with_writer(db, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare_cached(
        "INSERT INTO history_paused (plane, reason, since_ms) VALUES (?1, ?2, ?3) ON CONFLICT(plane) DO UPDATE SET "
        "reason = CASE WHEN history_paused.reason = 'update' THEN 'update' ELSE excluded.reason END, since_ms = CASE "
        "WHEN history_paused.reason IN ('update', excluded.reason) THEN history_paused.since_ms ELSE "
        "excluded.since_ms END");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return r;
    if (auto r = stmt->bind(2, reason); !r) return r;
    if (auto r = stmt->bind(3, since_ms); !r) return r;
    return stmt->run();
  });
}

// The reason in the WHERE clause makes this a conditional delete: a caller that saw "quota" cannot
// remove an "update" row written since. Finding no matching row is not an error.
Result<void> clear_history_pause(history::HistoryDb& db, std::string_view vault_id,
                                 const history::HistoryPlane& plane, std::string_view reason) {
  return with_writer(db, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare_cached("DELETE FROM history_paused WHERE plane = ?1 AND reason = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return r;
    if (auto r = stmt->bind(2, reason); !r) return r;
    return stmt->run();
  });
}

Result<void> classify_history_pause(PublishPass& pass, HistoryLaneContext& context, HistoryHold hold) {
  // Later holds do not replace the first, since publish_history bases its answer on the first one.
  // Setting it also stops the paging loop, whichever hold it is.
  if (!pass.first_hold) pass.first_hold = hold;
  switch (hold) {
    case HistoryHold::Quota:
    case HistoryHold::Capped:
    case HistoryHold::Update:
      log::warn(kTarget, "the relay has no room for this vault's history; sharing it is paused",
                {{"local_id", context.local_id}, {"reason", reason_of(hold)}});
      // These three holds are written to the store and so last beyond this pass. NoPlane and
      // Deferred below leave no row, so the next pass starts without a pause from them.
      return pause_history_sharing(context.history, context.local_id, context.plane, reason_of(hold),
                                   lane_now_ms(context));
    case HistoryHold::NoPlane:
      log::debug(kTarget, "the relay keeps no history plane for this generation; the history leg waits",
                 {{"local_id", context.local_id}});
      return {};
    case HistoryHold::Deferred:
      log::info(kTarget, "the relay holds history writes inside a reset's undo window; they wait",
                {{"local_id", context.local_id}});
      return {};
  }
  return {};
}

// Takes the pass's waiting deletes along with the batch. Success means only that the exchange and
// its bookkeeping worked, not that any record was stored; callers read stored_count, first_hold
// and withheld in the pass for that. When it fails before the verdicts are applied, the records
// are still pending in the store.
Result<void> push_history_records(HistoryLaneContext& context, PublishPass& pass, HistoryPushBatch batch) {
  if (batch.empty() && pass.pending_deletes.empty()) return {};
  if (!context.sync) return std::unexpected(AppError::sync("a history push needs the vault's sync store"));
  // The deletes leave the pass before anything can fail, so no later push in this pass repeats
  // them. Their rows in history_relay_deletes remain until the relay reports them applied.
  const auto deletes = std::exchange(pass.pending_deletes, {});
  // Keeps what the reply handling needs, the coordinate and its blob, because the sealed bytes are
  // moved into the request below.
  std::map<Coordinate, std::optional<sync_protocol::Id16>> sent;
  for (const auto& r : batch.records) sent.emplace(Coordinate{r.actor, r.seq}, r.blob);

  auto cursor = registry_cursor(*context.sync, context.local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  batch::BatchRequest request;
  request.vault = context.vault;
  request.mode.value = batch::BatchMode::Push{*cursor};
  batch::HistoryPlaneRequest plane;
  for (auto& r : batch.records) plane.writes.push_back({r.actor, r.seq, r.blob, r.nonce, std::move(r.sealed)});
  for (const auto& [actor, seq] : deletes) plane.deletes.push_back({actor, seq});
  request.history = std::move(plane);
  auto answer = context.relay.post_batch(request);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // The verdict on the whole request comes first; only Ok goes on to the verdicts for single
  // records.
  switch (answer->verdict) {
    case batch::BatchVerdict::Ok: break;
    case batch::BatchVerdict::CursorOverAdvanced:
    case batch::BatchVerdict::ForeignVault:
      return std::unexpected(AppError::sync(fmt::format("the relay gave an answer that doesn't fit a history push ({})",
                                                        batch_verdict_name(answer->verdict))));
    case batch::BatchVerdict::PushWithheld: {
      // No record was judged, so all of them stay pending and are skipped for the rest of the
      // pass. The flag also ends the paging loop and the closing push of deletes.
      for (const auto& [c, _] : sent) pass.skip.insert(c);
      pass.withheld = true;
      // The deletes stay owed in the store; nothing goes out again in this pass.
      if (context.state) {
        if (auto r = context.state->request_more_rounds(context.local_id); !r) return r;
      }
      return {};
    }
    case batch::BatchVerdict::Refused: return std::unexpected(unrecognised_refusal_error(answer->sentence));
    case batch::BatchVerdict::WriteRefused: return std::unexpected(AppError::write_refused());
  }
  // An Ok without a history part says nothing about the records, so it is an error and none of
  // them is marked.
  if (!answer->history) return std::unexpected(AppError::sync("a history push was not answered on its plane"));
  const auto& reply = *answer->history;

  if (reply.deletes) {
    using DK = batch::HistoryDeleteOutcome::Kind;
    // Only Applied removes the owed rows, and it removes all that were sent. After any other
    // answer the rows stay and are selected again in a later pass.
    if (reply.deletes->kind == DK::Applied) {
      auto r = for_each_in_transaction(
          context, "DELETE FROM history_relay_deletes WHERE plane = ?1 AND actor = ?2 AND seq = ?3", deletes);
      if (!r) return r;
    } else if (reply.deletes->kind == DK::Other) {
      log::warn(kTarget, "the relay did not apply history deletes",
                {{"local_id", context.local_id}, {"sentence", reply.deletes->sentence}});
    }
  }

  std::vector<Coordinate> stored, refused;
  std::optional<HistoryHold> hold;
  // The loop goes over what was sent and not over the reply, so a missing verdict is noticed and a
  // verdict for a record that was never sent is ignored.
  for (const auto& [coordinate, blob] : sent) {
    const auto it = std::find_if(reply.writes.begin(), reply.writes.end(), [&](const batch::HistoryWriteResult& w) {
      return w.actor == coordinate.first && w.seq == coordinate.second;
    });
    if (it == reply.writes.end()) {
      log::warn(kTarget, "the relay's history reply carried no verdict for a sent record",
                {{"local_id", context.local_id}, {"seq", coordinate.second}});
      // Without a verdict the record can be marked neither stored nor refused, so it stays pending
      // and waits for a later pass.
      pass.skip.insert(coordinate);
      continue;
    }
    using O = batch::HistoryWriteOutcome;
    auto refuse = [&] {
      log::warn(kTarget, "the relay refused a history record; it stays on this device",
                {{"local_id", context.local_id},
                 {"seq", coordinate.second},
                 {"outcome", outcome_name(it->outcome)},
                 {"sentence", it->sentence.value_or("")}});
      refused.push_back(coordinate);
    };
    switch (it->outcome) {
      case O::Stored: stored.push_back(coordinate); break;
      case O::Refused:
      case O::Other: refuse(); break;
      case O::MissingBlob:
        // For a blob that went up through a part session, dropping the session lets the upload
        // start afresh, and the record stays pending. With no blob or no session there is nothing
        // to start over, so the record is settled as refused.
        if (batch.session_backed.contains(coordinate) && blob) {
          // The blob goes up again in a later round.
          if (auto r = delete_history_part_session(context.history, context.local_id, context.plane, *blob); !r) {
            return r;
          }
          pass.skip.insert(coordinate);
        } else {
          refuse();
        }
        break;
      case O::Quota:
      case O::Capped:
      case O::Deferred:
        pass.skip.insert(coordinate);
        // Only the first hold counts, in coordinate order. If three records are answered Stored,
        // Capped and Quota, the first is marked as shared, the other two are skipped, and the hold
        // is Capped.
        if (!hold) {
          hold = it->outcome == O::Quota    ? HistoryHold::Quota
                 : it->outcome == O::Capped ? HistoryHold::Capped
                                            : HistoryHold::Deferred;
        }
        break;
    }
  }

  // The condition shared = 0 keeps a record that was settled in the meantime as it is. The nonce
  // is cleared by the same statement that ends the pending state.
  if (auto r = for_each_in_transaction(
          context, "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 AND actor = ?2 AND seq = ?3 AND shared = 0",
          stored);
      !r) {
    return r;
  }
  // The sessions go only after the update has been committed; had it failed, the records would
  // still be pending with their sessions in place.
  for (const auto& c : stored) {
    if (const auto& blob = sent.at(c)) {
      if (auto r = delete_history_part_session(context.history, context.local_id, context.plane, *blob); !r) return r;
    }
  }
  // probe_write compares this count before and after its push to learn whether the probe was
  // stored.
  pass.stored_count += stored.size();
  if (auto r = settle_refused_history_records(context, refused); !r) return r;
  // The hold comes last, so the stored and refused verdicts of the same reply are already written
  // when the pause is.
  if (hold) return classify_history_pause(pass, context, *hold);
  return {};
}

// Works in two stages. One transaction marks the records and moves the gates of deletes that
// waited on a refused forget; after its commit, the health causes are noted and the blobs are
// removed. A failed transaction therefore leaves the blobs alone.
Result<void> settle_refused_history_records(HistoryLaneContext& context, const std::vector<Coordinate>& refused) {
  if (refused.empty()) return {};
  std::vector<sync_protocol::Id16> blobs;
  auto settled = with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const auto& [actor, seq] : refused) {
      auto bind3 = [&](sqlite::Statement& s) -> Result<void> {
        if (auto r = s.bind_blob(1, view_of(context.plane)); !r) return r;
        if (auto r = s.bind_blob(2, history::actor_blob(actor)); !r) return r;
        return s.bind(3, static_cast<std::int64_t>(seq));
      };
      // RETURNING yields a blob only for a row this statement changed. A record that was no longer
      // pending gives none, so its blob is not deleted below.
      auto mark = conn.prepare_cached(
          "UPDATE history_records SET shared = 2, nonce = NULL WHERE plane = ?1 AND actor = ?2 AND seq = ?3 AND "
          "shared = 0 RETURNING blob");
      if (!mark) return std::unexpected(std::move(mark.error()));
      if (auto r = bind3(*mark); !r) return r;
      for (;;) {
        auto row = mark->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        const auto blob = mark->column_blob(0);
        sync_protocol::Id16 id{};
        // A record without a blob gives an empty value, which fails this length test and adds
        // nothing to the cleanup list.
        if (blob.size() == id.size()) {
          std::copy(blob.begin(), blob.end(), id.begin());
          blobs.push_back(id);
        }
      }
      // Looks for a later forget on the same page to take over the gate, preferring one already on
      // the relay and then the earliest. If the refused forget was minted at 10 and others at 20
      // (pending) and 30 (shared), the one at 30 is chosen; if both are pending, the one at 20. A
      // refused record that is not a forget matches nothing.
      auto next = conn.prepare_cached(
          "SELECT n.shared, n.actor, n.seq FROM history_records f JOIN history_records n ON n.plane = f.plane AND "
          "n.page = f.page AND n.kind = 'forget' AND n.shared IN (0, 1) AND (n.minted_at_ms, n.actor, n.seq) > "
          "(f.minted_at_ms, f.actor, f.seq) WHERE f.plane = ?1 AND f.actor = ?2 AND f.seq = ?3 AND f.kind = 'forget' "
          "ORDER BY n.shared DESC, n.minted_at_ms, n.actor, n.seq LIMIT 1");
      if (!next) return std::unexpected(std::move(next.error()));
      if (auto r = bind3(*next); !r) return r;
      auto found = next->step();
      if (!found) return std::unexpected(std::move(found.error()));
      // With no successor the gate still names the refused forget, whose shared is now 2, so
      // select_relay_deletes keeps leaving those deletes out.
      if (!*found) continue;
      const bool shared = next->column_int(0) == 1;
      // Actor and seq are read before the reset, which ends access to the row.
      const std::string next_actor = next->column_blob(1);
      const std::int64_t next_seq = next->column_int(2);
      if (auto r = next->reset(); !r) return r;
      // Refused forgets of one page can follow each other in the list. If seq 5 hands its gate to
      // seq 7 and seq 7 is refused next, the gate moves on again; in the other order, seq 7
      // already has shared = 2 and is not found as a successor.
      auto regate = conn.prepare_cached(
          "UPDATE history_relay_deletes SET gate_actor = ?4, gate_seq = ?5 WHERE plane = ?1 AND gate_actor = ?2 AND "
          "gate_seq = ?3");
      if (!regate) return std::unexpected(std::move(regate.error()));
      if (auto r = bind3(*regate); !r) return r;
      // A successor already on the relay opens the gate; a pending one takes it over.
      if (auto r = shared ? regate->bind_null(4) : regate->bind_blob(4, next_actor); !r) return r;
      // Both gate columns change together: a NULL gate_actor is what select_relay_deletes reads as
      // open, and a pending successor must be named by actor and seq.
      if (auto r = shared ? regate->bind_null(5) : regate->bind(5, next_seq); !r) return r;
      if (auto r = regate->run(); !r) return r;
    }
    return tx->commit();
  });
  if (!settled) return settled;
  // One cause is noted for each refused coordinate, and only once the transaction has been
  // committed.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    context.history.note_health_cause(context.local_id, history::HealthCause::PublishRefused);
  }
  for (const auto& blob : blobs) {
    if (auto r = delete_history_part_session(context.history, context.local_id, context.plane, blob); !r) return r;
    auto answer = context.relay.delete_history_blob(context.vault, blob);
    if (!answer) {
      // The records are already settled, so trouble with one blob is logged and the next is tried.
      // A failure that concerns the whole round is returned, which ends the cleanup.
      if (is_round_scoped_failure(answer.error())) return std::unexpected(std::move(answer.error()));
      log::warn(kTarget, "could not delete a refused record's history blob",
                {{"local_id", context.local_id}, {"error", answer.error().message()}});
      continue;
    }
    // A refusal arrives as a normal answer and not as an error, so it is only logged and the loop
    // goes on.
    if (const auto* refusal = std::get_if<HistoryBlobRefusal>(&*answer)) {
      log::info(kTarget, "the relay kept a refused record's history blob",
                {{"local_id", context.local_id}, {"kind", refusal_kind_name(refusal->kind)}});
    }
  }
  return {};
}

}  // namespace tovel::sync::history_lane
