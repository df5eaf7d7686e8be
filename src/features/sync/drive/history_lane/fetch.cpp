/*
 * Turns owed references in history_records into held texts. A batch of owed blobs is read first;
 * then a blob is resumed or started, pulled from the relay, opened, hashed and written. A blob
 * leaves the owed list when its rows become 'present' or get blob_missing = 1; otherwise a later
 * round selects it again. bytes_moved is the caller's counter, so frames fetched here count
 * against the same leg budget. Relay calls run with neither the reader hold nor the writer taken.
 */
#include "features/sync/drive/history_lane/fetch.hpp"

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace sp = sync_protocol;

constexpr std::string_view kTarget = "tovel::sync::history_lane";
constexpr std::string_view kDidNotOpen = "its text did not open at the blob its record names";

// Records that share a blob give one entry, placed by the oldest of them. The reader hold ends
// when this returns, before the first relay call.
Result<std::vector<OwedHistoryBlob>> select_owed_blobs(HistoryLaneContext& context) {
  std::vector<OwedHistoryBlob> out;
  auto hold = history::hold_history_reader(context.history, context.local_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  // With no connection there is no store to read, which counts as nothing owed.
  if (!hold->conn()) return out;
  Result<void> read = [&]() -> Result<void> {
    auto stmt = hold->conn()->prepare_cached(
        "SELECT blob, blob_nonce, blob_len, blob_sha FROM history_records WHERE plane = ?1 AND content_state = "
        "'owed' AND blob_missing = 0 GROUP BY blob ORDER BY MIN(minted_at_ms), blob LIMIT ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // SQLite refuses to bind to a statement that is still on a row, and a cached one may have been
    // left there by an earlier use.
    if (auto r = stmt->reset(); !r) return r;
    if (auto r = stmt->bind_blob(1, view_of(context.plane)); !r) return r;
    if (auto r = stmt->bind(2, static_cast<std::int64_t>(kOwedBlobsPerRound)); !r) return r;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      OwedHistoryBlob owed;
      const auto len = stmt->column_int(2);
      // A reference this store cannot trust is never asked for.
      if (!copy_exact(stmt->column_blob(0), owed.blob) || !copy_exact(stmt->column_blob(1), owed.nonce) ||
          !copy_exact(stmt->column_blob(3), owed.sha256) || len < 0) {
        continue;
      }
      owed.length = static_cast<std::uint64_t>(len);
      out.push_back(owed);
    }
  }();
  if (!read) {
    context.history.exhaustion().note_data_root_result(read);
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Stores the text and marks its records in one transaction, so no record says 'present' before its
// text is held. The caller must have checked the text against owed.sha256, because that hash
// becomes the key here without being computed again.
Result<void> land_text(HistoryLaneContext& context, const OwedHistoryBlob& owed, const sp::Bytes& text) {
  const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
  return with_writer(context.history, context.local_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The same text may already be held for another record; the existing row then stays as it is.
    auto held = conn.prepare_cached("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, ?3)");
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto r = held->reset(); !r) return r;
    if (auto r = held->bind_blob(1, view_of(owed.sha256)); !r) return r;
    if (auto r = held->bind_blob(2, bytes); !r) return r;
    if (auto r = held->bind(3, std::int64_t{log::is_valid_utf8(bytes) ? 1 : 0}); !r) return r;
    if (auto r = held->run(); !r) return r;
    // Rows already on the relay keep their reference; a pending one is published with its text.
    auto present = conn.prepare_cached(
        "UPDATE history_records SET content = ?3, content_state = 'present', blob_missing = 0, blob = CASE WHEN "
        "shared = 0 THEN NULL ELSE blob END, blob_len = CASE WHEN shared = 0 THEN NULL ELSE blob_len END, blob_sha = "
        "CASE WHEN shared = 0 THEN NULL ELSE blob_sha END, blob_nonce = CASE WHEN shared = 0 THEN NULL ELSE "
        "blob_nonce END WHERE plane = ?1 AND blob = ?2 AND content_state = 'owed' AND blob_sha = ?3");
    if (!present) return std::unexpected(std::move(present.error()));
    if (auto r = present->reset(); !r) return r;
    if (auto r = present->bind_blob(1, view_of(context.plane)); !r) return r;
    if (auto r = present->bind_blob(2, view_of(owed.blob)); !r) return r;
    // The hash is part of the match, so a record that names this blob with another hash stays
    // owed.
    if (auto r = present->bind_blob(3, view_of(owed.sha256)); !r) return r;
    if (auto r = present->run(); !r) return r;
    return tx->commit();
  });
}

}  // namespace

// Touches owed rows alone, so a record whose text has landed keeps its state. select_owed_blobs
// leaves out rows with blob_missing = 1.
Result<void> mark_history_blob_missing(history::HistoryDb& db, std::string_view vault_id,
                                       const history::HistoryPlane& plane, const sp::Id16& blob) {
  return with_writer(db, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare_cached(
        "UPDATE history_records SET blob_missing = 1 WHERE plane = ?1 AND blob = ?2 AND content_state = 'owed'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->reset(); !r) return r;
    if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return r;
    if (auto r = stmt->bind_blob(2, view_of(blob)); !r) return r;
    return stmt->run();
  });
}

void set_history_blob_aside(HistoryLaneContext& context, const OwedHistoryBlob& owed, std::string_view why) {
  log::warn(kTarget, "a history version's text is unreadable", {{"local_id", context.local_id}, {"why", why}});
  context.history.note_health_cause(context.local_id, history::HealthCause::UnreadableRecord);
  // A failed mark is logged and not returned: the blob stays owed and comes up again in a later
  // round, while the current round goes on with the next blob.
  if (auto r = mark_history_blob_missing(context.history, context.local_id, context.plane, owed.blob); !r) {
    log::warn(kTarget, "could not set an unreadable history blob aside",
              {{"local_id", context.local_id}, {"error", r.error().message()}});
  }
}

Result<void> fetch_history_content(HistoryLaneContext& context, std::uint64_t& bytes_moved) {
  auto owed = select_owed_blobs(context);
  if (!owed) return std::unexpected(std::move(owed.error()));
  for (const auto& blob : *owed) {
    if (leg_budget_spent(context, bytes_moved)) {
      log::info(kTarget, "the history fetch reached its round budget; the rest follows next round",
                {{"local_id", context.local_id}});
      return {};
    }
    std::optional<PartialHistoryFetch> partial;
    if (context.state) {
      auto taken = context.state->take_partial_fetch(context.local_id, blob.blob);
      if (!taken) return std::unexpected(std::move(taken.error()));
      // Bytes held from an earlier round belong to one sealing. Under another nonce they cannot be
      // joined with new frames, so the fetch starts again at offset 0.
      if (*taken && (*taken)->nonce == blob.nonce) partial = std::move(**taken);
    }
    // Decided from the record alone, before a frame is requested: a length of 4194305 is set
    // aside, 4194304 is still fetched.
    if (blob.length > kOwedTextLimit) {
      set_history_blob_aside(context, blob, kDidNotOpen);
      continue;
    }
    sp::Bytes held;
    std::optional<std::uint64_t> total;
    if (partial) {
      held = std::move(partial->bytes);
      total = partial->total_length;
    }
    // Bytes fetched so far wait in memory for a later round; a restart drops them.
    auto keep = [&]() -> Result<void> {
      // Moves held away, so a call to keep must be the last use of these bytes. Nothing is kept
      // before a first frame has given a total, or when there is no state to keep it in.
      if (held.empty() || !context.state || !total) return {};
      return context.state->put_partial_fetch(context.local_id, blob.blob,
                                              PartialHistoryFetch{std::move(held), blob.nonce, *total});
    };
    bool complete = false;
    bool aside = false;
    for (;;) {
      auto answer = context.relay.get_history_frame(context.vault, blob.blob, held.size());
      if (!answer) {
        if (auto r = keep(); !r) return r;
        return std::unexpected(std::move(answer.error()));
      }
      if (const auto* refusal = std::get_if<HistoryBlobRefusal>(&*answer)) {
        // Without a plane for this generation the bytes are of no use to a later round.
        if (refusal->kind == HistoryBlobRefusal::Kind::UnboundVault) return {};
        // Other refusals end the leg with success, and the blobs after this one wait for a later
        // round too.
        return keep();
      }
      const auto& frame = std::get<HistoryFrame>(*answer);
      if (frame.kind == HistoryFrame::Kind::NoPiece) {
        log::info(kTarget, "the relay no longer holds a history version's text; it is reported, not owed",
                  {{"local_id", context.local_id}});
        if (auto r = mark_history_blob_missing(context.history, context.local_id, context.plane, blob.blob); !r) return r;
        // Leaves both complete and aside false, so the check after the loop goes on to the next
        // blob and the held bytes are dropped.
        break;
      }
      // A frame must continue exactly where held ends. With 100 of 300 bytes held, it has to start
      // at 100 and state a total of 300 again; offset 0 or a total of 400 sets the blob aside. An
      // empty frame is refused because the next request would ask for the same offset again.
      const bool accepted = frame.offset == held.size() && frame.nonce == blob.nonce && !frame.bytes.empty() &&
                            frame.total_len <= kOwedSealedLimit && (!total || *total == frame.total_len);
      if (accepted) {
        bytes_moved += frame.bytes.size();
        held.insert(held.end(), frame.bytes.begin(), frame.bytes.end());
        total = frame.total_len;
      }
      // An accepted frame has set total, so reading it here is valid. With 250 of 300 bytes held,
      // a frame of 100 makes 350 and the blob is set aside.
      if (!accepted || held.size() > *total) {
        aside = true;
        break;
      }
      if (held.size() == *total) {
        complete = true;
        break;
      }
      // Checked after the completeness test, so a blob whose last frame used up the budget is
      // still opened and landed.
      if (context.relay.budget_spent()) return keep();
    }
    if (aside) {
      set_history_blob_aside(context, blob, kDidNotOpen);
      continue;
    }
    if (!complete) continue;
    // The plane and blob id are authenticated along with the bytes, so a text sealed for another
    // blob does not open here.
    auto text = sp::open_sealed(context.history_key, blob.nonce, sp::history_blob_aad(context.plane, blob.blob), held);
    if (!text) {
      set_history_blob_aside(context, blob, kDidNotOpen);
      continue;
    }
    // Other records find texts by this hash, so a text that differs from it must not reach
    // history_content.
    if (sp::sha256(*text) != blob.sha256) {
      set_history_blob_aside(context, blob, "its text does not match the hash its record names");
      continue;
    }
    if (auto r = land_text(context, blob, *text); !r) return r;
  }
  return {};
}

}  // namespace tovel::sync::history_lane
