/*
 * Runs one pass that sends owed deletes and this device's pending records to the relay.
 * publish_history reads the stored pause first: the reason "update" ends the pass at once, while
 * any other lets one probe record through, and the paging loop runs only if that probe was stored
 * or there was nothing to probe. A single PublishPass travels through every push and carries the
 * deletes waiting for the next one, the coordinates to skip, the stored count, the first hold and
 * the withheld flag. A hold or a withheld push stops the paging loop, but only a withheld one also
 * stops the closing push of deletes.
 */
#include "features/sync/drive/history_lane/publish.hpp"

#include "features/history/db/reader.hpp"
#include "features/history/db/reads.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";

Result<std::optional<history::HistoryPause>> read_pause(HistoryLaneContext& context) {
  auto hold = history::hold_history_reader(context.history, context.local_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return std::optional<history::HistoryPause>();  // no store: nothing is paused
  auto pause = history::read_history_pauses(*hold->conn(), context.plane);
  if (!pause) context.history.exhaustion().note_data_root_result(pause);
  return pause;
}

// NothingToProbe lets the pause be lifted without a test, Stored shows that there is room again,
// and Held leaves the pause in place and keeps the paging loop from running in this pass.
enum class Probe : std::uint8_t { NothingToProbe, Stored, Held };

// One record, the cheapest to store, pushed alone while the plane is paused for room.
Result<Probe> probe_write(HistoryLaneContext& context, PublishPass& pass, const history::HistoryPause& pause,
                          std::uint64_t& bytes_moved) {
  // The comparison sorts forgets first, then the shortest bytes, then the lowest seq. With seq 2 a
  // revision of 900 bytes, seq 4 a revision of none and seq 7 a forget, the order is 7, 4, 2, and
  // the limit of 1 picks seq 7.
  auto candidates = select_pending_history_records(context.history, context.local_id, context.plane, context.actor,
                                                   std::nullopt, "r.kind <> 'forget', COALESCE(length(c.bytes), 0), r.seq",
                                                   1);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) return Probe::NothingToProbe;
  // Checked after the empty case, so a pause with nothing pending behind it can be lifted even
  // when no probe is allowed.
  if (!context.probe_allowed) return Probe::Held;
  auto prepared = upload_history_blobs(context, candidates->front(), bytes_moved);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  using K = HistoryUploadResult::Kind;
  switch (prepared->kind) {
    case K::Ready: {
      // The push succeeds even when the relay refuses or holds the record, so a grown stored count
      // is the only sign that the probe got through. Deletes waiting in the pass go out with it.
      const auto before = pass.stored_count;
      HistoryPushBatch batch;
      batch.push(std::move(*prepared->outgoing), prepared->session_backed);
      if (auto r = push_history_records(context, pass, std::move(batch)); !r) return std::unexpected(std::move(r.error()));
      if (pass.stored_count == before) return Probe::Held;
      log::info(kTarget, "a probe write was stored; history sharing resumes",
                {{"local_id", context.local_id}, {"reason", pause.reason}});
      // The clear names the reason that was read earlier, so a pause that has since changed to
      // another reason stays.
      if (auto r = clear_history_pause(context.history, context.local_id, context.plane, pause.reason); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return Probe::Stored;
    }
    // The record is settled as refused so that it is no longer pending and cannot block the next
    // probe. It proved nothing about room, so the pause holds.
    case K::Rejected: {
      const auto& c = candidates->front();
      if (auto r = settle_refused_history_records(context, {{c.actor, c.seq}}); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return Probe::Held;
    }
    // The hold may replace the stored reason, for example quota with capped.
    case K::Hold:
      if (auto r = classify_history_pause(pass, context, prepared->hold); !r) return std::unexpected(std::move(r.error()));
      return Probe::Held;
    // Nothing was sent, so nothing was learned about room.
    case K::Gone:
    case K::Later: return Probe::Held;
  }
  return Probe::Held;
}

bool stopped(const PublishPass& pass) { return pass.first_hold || pass.withheld; }

}  // namespace

// A delete without a gate is open; a gated one is listed only when the record it names has shared
// = 1. A delete gated on (A, 9) is left out while that record is pending and appears once it is
// stored. Beyond kRelayDeleteLimit rows, the rest wait for a later call.
Result<std::vector<Coordinate>> select_relay_deletes(history::HistoryDb& db, std::string_view vault_id,
                                                     const history::HistoryPlane& plane) {
  std::vector<Coordinate> out;
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return out;
  // The lambda gives each failure inside the read one common exit, where it is noted before it is
  // returned and the partly filled list is dropped.
  Result<void> read = [&]() -> Result<void> {
    auto stmt = hold->conn()->prepare_cached(
        "SELECT d.actor, d.seq FROM history_relay_deletes d WHERE d.plane = ?1 AND (d.gate_actor IS NULL OR EXISTS "
        "(SELECT 1 FROM history_records f WHERE f.plane = d.plane AND f.actor = d.gate_actor AND f.seq = d.gate_seq "
        "AND f.shared = 1)) ORDER BY d.actor, d.seq LIMIT ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, std::string_view(reinterpret_cast<const char*>(plane.data()), plane.size())); !r) {
      return r;
    }
    if (auto r = stmt->bind(2, static_cast<std::int64_t>(kRelayDeleteLimit)); !r) return r;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      auto actor = history::actor_of_blob(stmt->column_blob(0));
      if (!actor) return std::unexpected(AppError::sync("an owed history delete names an unreadable actor"));
      out.emplace_back(*actor, static_cast<std::uint64_t>(stmt->column_int(1)));
    }
  }();
  if (!read) {
    db.exhaustion().note_data_root_result(read);
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Each turn selects again from the lowest seq instead of keeping an offset. That moves forward
// only because a handled record either stops being pending, when it is stored or refused, or
// enters pass.skip. A record that did neither would be selected again without end.
Result<void> publish_pending_history(HistoryLaneContext& context, PublishPass& pass, std::uint64_t& bytes_moved) {
  for (;;) {
    auto page = select_pending_history_records(context.history, context.local_id, context.plane, context.actor,
                                               std::nullopt, "r.seq", kPendingPageSize);
    if (!page) return std::unexpected(std::move(page.error()));
    // Fullness is measured before skipped records are removed. If 512 rows are read and 10 are
    // skipped, 502 remain, yet more rows may lie behind them.
    const bool full = page->size() == kPendingPageSize;
    std::erase_if(*page, [&](const PendingHistoryRecord& r) { return pass.skip.contains({r.actor, r.seq}); });
    if (page->empty()) return {};
    HistoryPushBatch batch;
    for (const auto& record : *page) {
      // Blobs go up before the push, because a record whose blob the relay lacks is answered with
      // MissingBlob.
      auto prepared = upload_history_blobs(context, record, bytes_moved);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      using K = HistoryUploadResult::Kind;
      switch (prepared->kind) {
        case K::Ready: {
          // The caps are tested before the record is added, so the full batch goes first and this
          // record opens the next one. If that push stops the pass, the record is dropped from
          // memory only and stays pending in the store.
          if (batch.records.size() >= kBatchRecordLimit ||
              batch.bytes + prepared->outgoing->size() > kBatchByteLimit) {
            if (auto r = push_history_records(context, pass, std::exchange(batch, {})); !r) return r;
            if (stopped(pass)) return {};
          }
          batch.push(std::move(*prepared->outgoing), prepared->session_backed);
          break;
        }
        case K::Gone:
        // The record stays pending in the store but is not tried again in this pass.
        case K::Later: pass.skip.insert({record.actor, record.seq}); break;
        case K::Rejected:
          if (auto r = settle_refused_history_records(context, {{record.actor, record.seq}}); !r) return r;
          break;
        case K::Hold:
          // Records prepared before the hold are still pushed, and only then is the hold recorded.
          if (auto r = push_history_records(context, pass, std::exchange(batch, {})); !r) return r;
          return classify_history_pause(pass, context, prepared->hold);
      }
    }
    // Waiting deletes are enough for a push, even when no record of the page was ready.
    if (!batch.empty() || !pass.pending_deletes.empty()) {
      if (auto r = push_history_records(context, pass, std::move(batch)); !r) return r;
    }
    if (!full || stopped(pass)) return {};
  }
}

Result<bool> publish_history(HistoryLaneContext& context, std::uint64_t& bytes_moved) {
  PublishPass pass;
  auto pause = read_pause(context);
  if (!pause) return std::unexpected(std::move(pause.error()));
  // This return comes before the deletes are read, so an update pause holds those back too.
  if (*pause && (*pause)->reason == "update") return false;

  auto deletes = select_relay_deletes(context.history, context.local_id, context.plane);
  if (!deletes) return std::unexpected(std::move(deletes.error()));
  // The copy is taken before the list is moved into the pass. A delete the relay did not apply
  // stays in the store and would otherwise be selected and sent a second time below.
  const std::set<Coordinate> sent_deletes(deletes->begin(), deletes->end());
  pass.pending_deletes = std::move(*deletes);

  bool publish = true;
  if (*pause) {
    auto probe = probe_write(context, pass, **pause, bytes_moved);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (*probe == Probe::NothingToProbe) {
      if (auto r = clear_history_pause(context.history, context.local_id, context.plane, (*pause)->reason); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    publish = *probe != Probe::Held;
  }
  if (publish && !stopped(pass)) {
    if (auto r = publish_pending_history(context, pass, bytes_moved); !r) return std::unexpected(std::move(r.error()));
  }
  // An empty list means that the first deletes have been handed to a push or that there were none.
  // If a delete waits on the forget (A, 9) and the loop has just stored that forget, the second
  // select finds it.
  if (pass.pending_deletes.empty() && !pass.withheld) {
    // Deletes whose gate opened in this pass (their forget was stored) go out too.
    auto again = select_relay_deletes(context.history, context.local_id, context.plane);
    if (!again) return std::unexpected(std::move(again.error()));
    std::erase_if(*again, [&](const Coordinate& c) { return sent_deletes.contains(c); });
    pass.pending_deletes = std::move(*again);
  }
  // A hold for room does not keep deletes back here; only a withheld push does.
  if (!pass.pending_deletes.empty() && !pass.withheld) {
    if (auto r = push_history_records(context, pass, {}); !r) return std::unexpected(std::move(r.error()));
  }
  return pass.first_hold == HistoryHold::NoPlane;
}

}  // namespace tovel::sync::history_lane
