/*
 * Seals a history text and moves it to the relay, either in one PUT or in parts.
 * transfer_history_blob decides the path: it checks the leg's budget, then the stored session row,
 * then loads and seals the text, and passes large results to upload_in_parts. The session row in
 * the history store is the state shared between rounds, so it is written before the first part,
 * after each accepted part and once more on completion. Transport and database failures travel as
 * errors, while relay refusals become a BlobTransfer through classify_history_blob_refusal.
 */
#include "features/sync/drive/history_lane/transfer.hpp"

#include <algorithm>
#include <cstring>

#include "components/sync_protocol/history.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/decode.hpp"
#include "features/history/db/reader.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"

namespace tovel::sync::history_lane {
namespace {

constexpr std::string_view kTarget = "tovel::sync::history_lane";



// Shared shape of the three session writes: prepare on the writer connection, let the caller bind,
// then run. A bind failure returns before the statement runs, so nothing is written with
// parameters missing.
template <class Bind>
Result<void> run_write(history::HistoryDb& db, std::string_view vault_id, std::string_view sql, Bind&& bind) {
  return with_writer(db, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = bind(*stmt); !r) return r;
    return stmt->run();
  });
}

BlobTransfer hold(HistoryHold kind) { return {BlobTransfer::Kind::Hold, kind}; }
// The hold field carries no meaning for these kinds. It is filled with the struct's default so
// that the defaulted equality does not tell two equal outcomes apart.
BlobTransfer of(BlobTransfer::Kind kind) { return {kind, HistoryHold::Quota}; }

// Turns a relay refusal into the transfer's outcome: a kind with a hold pauses history writes, and
// the rest reject this record. A refusal never becomes Later.
BlobTransfer refused(const HistoryLaneContext& context, const HistoryBlobRefusal& refusal) {
  auto verdict = classify_history_blob_refusal(context, refusal);
  return verdict.hold ? hold(*verdict.hold) : of(BlobTransfer::Kind::Rejected);
}

// Marks a blob as wholly uploaded by storing its sealed length as both total and sent, which is
// what complete() compares. The insert replaces a part session's row for the same blob, so its
// token goes away in the same write.
Result<void> record_uploaded(HistoryLaneContext& context, const HistoryBlobRef& ref, const sync_protocol::Hash& sha,
                             std::uint64_t sealed_len) {
  return insert_history_part_session(context.history, context.local_id, context.plane,
                                     HistoryPartSession{ref.blob, "", sealed_len, sha, ref.nonce, sealed_len});
}

// Opens a session on the relay and records it with nothing sent; a refusal comes back classified.
Result<std::variant<HistoryPartSession, BlobTransfer>> open_session(HistoryLaneContext& context,
                                                                    const HistoryBlobRef& ref,
                                                                    std::uint64_t total_len,
                                                                    const sync_protocol::Hash& sha) {
  using Out = std::variant<HistoryPartSession, BlobTransfer>;
  auto answer = context.relay.open_history_session(context.vault, ref.blob, total_len, sha, ref.nonce);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* refusal = std::get_if<HistoryBlobRefusal>(&*answer)) return Out(refused(context, *refusal));
  HistoryPartSession row{ref.blob, std::get<std::string>(*answer), total_len, sha, ref.nonce, 0};
  // The row has to exist before any part goes out, because advance_history_part_session only
  // updates. If the process stops between the relay's answer and this write, the token is lost and
  // the next attempt opens another session.
  if (auto r = insert_history_part_session(context.history, context.local_id, context.plane, row); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Out(std::move(row));
}

// Sends sealed bytes through a part session, resuming a stored one if it fits, then commits. The
// outer loop runs at most twice, since both ways back to its top require `replaced` to be false
// and then set it. An early return for budget or a transport error leaves the row in place for the
// next round.
Result<BlobTransfer> upload_in_parts(HistoryLaneContext& context, const HistoryBlobRef& ref,
                                     const sync_protocol::Bytes& sealed, std::uint64_t& bytes_moved) {
  const auto sha = sync_protocol::sha256(sealed);
  const std::uint64_t total = sealed.size();
  auto existing = read_history_part_session(context.history, context.local_id, context.plane, ref.blob);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::optional<HistoryPartSession> session;
  // Resuming is only sound over identical bytes, so length, hash and nonce must all match the
  // fresh seal. An empty token rules out a row that has no open session to continue. Otherwise a
  // new session is opened and its row overwrites this one.
  if (*existing && !(*existing)->token.empty() && (*existing)->total_len == total && (*existing)->sha256 == sha &&
      (*existing)->nonce == ref.nonce) {
    session = std::move(**existing);
  }
  // One replacement session per attempt, after an expired upload or a hash mismatch.
  bool replaced = false;
  for (;;) {
    if (!session) {
      auto opened = open_session(context, ref, total, sha);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (auto* verdict = std::get_if<BlobTransfer>(&*opened)) return *verdict;
      session = std::move(std::get<HistoryPartSession>(*opened));
    }
    bool restart = false;
    // Part boundaries depend only on the total, so every round cuts the same parts. A blob of
    // 2,500,000 bytes gives parts starting at 0, 1,032,192 and 2,064,384, the last one 435,616
    // bytes long.
    for (std::uint64_t at = 0; at < total; at += kHistoryPartSize) {
      const std::uint64_t len = std::min<std::uint64_t>(kHistoryPartSize, total - at);
      const std::uint64_t end = at + len;
      // Skips parts already acknowledged. With sent_through at 2,064,384 in that example, only the
      // last part is sent. With sent_through equal to the total, nothing is sent and control goes
      // straight to the commit, as after a commit that failed in transit.
      if (end <= session->sent_through) continue;
      auto put = context.relay.put_history_part(context.vault, ref.blob, session->token, at,
                                                sync_protocol::ByteView(sealed).subspan(at, len));
      if (!put) {
        if (!is_upload_expired_error(put.error())) return std::unexpected(std::move(put.error()));
        // A second expiry in one call gives up for this round instead of looping. The
        // replacement's row stays, and the next round can replace it again because `replaced`
        // starts out false on each call.
        if (replaced) return of(BlobTransfer::Kind::Later);
        replaced = restart = true;
        // Leaves only the part loop; `restart` carries the decision to the outer loop.
        break;
      }
      if (auto* refusal = std::get_if<HistoryBlobRefusal>(&*put)) return refused(context, *refusal);
      // Progress is stored only after the relay accepted the part. A stop between the two sends
      // that part again, whereas the opposite order could skip a part the relay never received.
      if (auto r = advance_history_part_session(context.history, context.local_id, context.plane, ref.blob, end); !r) {
        return std::unexpected(std::move(r.error()));
      }
      session->sent_through = end;
      bytes_moved += len;
      // The budget is tested only while parts remain, so a blob whose last part has gone up still
      // reaches its commit in this round. Starting from zero, 32 full parts make 33,030,144 bytes
      // and stay under the cap; the 33rd passes it and the upload yields if more is left.
      if (end < total && leg_budget_spent(context, bytes_moved)) {
        log::info(kTarget,
                  "a history upload yielded to the round budget between parts; the session is durable and the next "
                  "round resumes it",
                  {{"local_id", context.local_id}, {"sent", end}, {"total", total}});
        return of(BlobTransfer::Kind::Later);
      }
    }
    if (restart) {
      // An empty session makes the next pass open a new one, whose sent_through of 0 sends every
      // part again under the new token.
      session.reset();
      continue;
    }
    auto commit = context.relay.commit_history_blob(context.vault, ref.blob, session->token);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (auto* refusal = std::get_if<HistoryBlobRefusal>(&*commit)) return refused(context, *refusal);
    switch (std::get<HistoryCommitOutcome>(*commit).kind) {
      case HistoryCommitOutcome::Kind::Committed:
      // Replayed counts as success just like Committed, so repeating a commit whose result was
      // never recorded still ends in a complete row.
      case HistoryCommitOutcome::Kind::Replayed:
        if (auto r = record_uploaded(context, ref, sha, total); !r) return std::unexpected(std::move(r.error()));
        return of(BlobTransfer::Kind::Uploaded);
      case HistoryCommitOutcome::Kind::MissingParts:
        // The next round sends every part again under the same token.
        if (auto r = advance_history_part_session(context.history, context.local_id, context.plane, ref.blob, 0); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return of(BlobTransfer::Kind::Later);
      case HistoryCommitOutcome::Kind::HashMismatch:
        if (!replaced) {
          replaced = true;
          session.reset();
          // Continues the outer loop, not the switch, and so opens the replacement session.
          continue;
        }
        // A mismatch after a replacement means a fresh session did not help either, so it ends
        // like a refusal. An earlier expiry uses up the same single replacement.
        [[fallthrough]];
      case HistoryCommitOutcome::Kind::Refused:
      case HistoryCommitOutcome::Kind::Other:
        // The row is dropped so that no later call resumes a session whose commit was turned down.
        if (auto r = delete_history_part_session(context.history, context.local_id, context.plane, ref.blob); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return of(BlobTransfer::Kind::Rejected);
    }
    return of(BlobTransfer::Kind::Rejected);
  }
}

}  // namespace

bool leg_budget_spent(const HistoryLaneContext& context, std::uint64_t bytes_moved) {
  // The comparison is strict: a leg that has moved exactly 33,554,431 bytes may still start a
  // transfer. The cap is tested between sends, so a leg can overshoot it by the size of its last
  // one.
  return bytes_moved > kLegTransferCap || context.relay.budget_spent();
}

std::string_view refusal_kind_name(HistoryBlobRefusal::Kind kind) {
  // Indexed by the enum's numeric value, so names must stay in the enumerators' order and a new
  // enumerator needs its entry here; a value beyond the end would read outside the array.
  static constexpr std::string_view kNames[] = {"UnboundVault", "BlobNamed", "BlobDiffers", "PartConflict", "Quota",
                                                "Capped",       "StagedCap", "ResetWindow", "Other"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view hold_name(HistoryHold hold) {
  switch (hold) {
    case HistoryHold::Quota: return "Quota";
    case HistoryHold::Capped: return "Capped";
    case HistoryHold::Update: return "Update";
    case HistoryHold::NoPlane: return "NoPlane";
    case HistoryHold::Deferred: return "Deferred";
  }
  return "Other";
}

// Looks up the session for one blob; no open connection, no matching row and an unusable row all
// read as no session. The (plane, blob) pair is the upsert's conflict target and therefore unique,
// so a single step is enough.
Result<std::optional<HistoryPartSession>> read_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                                                    const history::HistoryPlane& plane,
                                                                    const sync_protocol::Id16& blob) {
  using Out = std::optional<HistoryPartSession>;
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return Out();
  auto stmt = hold->conn()->prepare_cached(
      "SELECT blob, token, total_len, sha256, nonce, sent_through FROM history_part_sessions WHERE plane = ?1 AND "
      "blob = ?2 AND token IS NOT NULL AND total_len IS NOT NULL AND sha256 IS NOT NULL AND nonce IS NOT NULL AND "
      "sent_through IS NOT NULL");
  // Gathers prepare, bind and step failures into one result, so that the check below reports each
  // of them to the exhaustion tracker at a single place.
  Result<bool> row = [&]() -> Result<bool> {
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, view_of(plane)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind_blob(2, view_of(blob)); !r) return std::unexpected(std::move(r.error()));
    return stmt->step();
  }();
  if (!row) {
    db.exhaustion().note_data_root_result(row);
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) return Out();
  HistoryPartSession out;
  out.token = stmt->column_blob(1);
  const auto total = stmt->column_int(2);
  const auto sent = stmt->column_int(5);
  if (!stmt->column_is_integer(2) || !stmt->column_is_integer(5) || total < 0 || sent < 0) return Out();
  if (!copy_exact(stmt->column_blob(0), out.blob) || !copy_exact(stmt->column_blob(3), out.sha256) ||
      !copy_exact(stmt->column_blob(4), out.nonce) || !log::is_valid_utf8(out.token)) {
    return Out();
  }
  out.total_len = static_cast<std::uint64_t>(total);
  out.sent_through = static_cast<std::uint64_t>(sent);
  return Out(std::move(out));
}

// Inserts or wholly replaces the row for this blob. Every column outside the key is overwritten,
// so a replacement session cannot inherit the old token's progress.
Result<void> insert_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                         const history::HistoryPlane& plane, const HistoryPartSession& row) {
  return run_write(db, vault_id,
                   "INSERT INTO history_part_sessions (plane, blob, token, total_len, sha256, nonce, sent_through) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(plane, blob) DO UPDATE SET token = excluded.token, "
                   "total_len = excluded.total_len, sha256 = excluded.sha256, nonce = excluded.nonce, sent_through = "
                   "excluded.sent_through",
                   [&](sqlite::Statement& s) -> Result<void> {
                     if (auto r = s.bind_blob(1, view_of(plane)); !r) return r;
                     if (auto r = s.bind_blob(2, view_of(row.blob)); !r) return r;
                     if (auto r = s.bind(3, std::string_view(row.token)); !r) return r;
                     if (auto r = s.bind(4, static_cast<std::int64_t>(row.total_len)); !r) return r;
                     if (auto r = s.bind_blob(5, view_of(row.sha256)); !r) return r;
                     if (auto r = s.bind_blob(6, view_of(row.nonce)); !r) return r;
                     return s.bind(7, static_cast<std::int64_t>(row.sent_through));
                   });
}

// Sets progress to the given value, without requiring it to grow: upload_in_parts also uses it to
// go back to 0 when the relay reports missing parts. If no row matches, the update changes nothing
// and still succeeds.
Result<void> advance_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                          const history::HistoryPlane& plane, const sync_protocol::Id16& blob,
                                          std::uint64_t sent_through) {
  return run_write(db, vault_id, "UPDATE history_part_sessions SET sent_through = ?3 WHERE plane = ?1 AND blob = ?2",
                   [&](sqlite::Statement& s) -> Result<void> {
                     if (auto r = s.bind_blob(1, view_of(plane)); !r) return r;
                     if (auto r = s.bind_blob(2, view_of(blob)); !r) return r;
                     return s.bind(3, static_cast<std::int64_t>(sent_through));
                   });
}

Result<void> delete_history_part_session(history::HistoryDb& db, std::string_view vault_id,
                                         const history::HistoryPlane& plane, const sync_protocol::Id16& blob) {
  return run_write(db, vault_id, "DELETE FROM history_part_sessions WHERE plane = ?1 AND blob = ?2",
                   [&](sqlite::Statement& s) -> Result<void> {
                     if (auto r = s.bind_blob(1, view_of(plane)); !r) return r;
                     return s.bind_blob(2, view_of(blob));
                   });
}

Result<std::optional<std::string>> load_history_text(history::HistoryDb& db, std::string_view vault_id,
                                                     const history::ContentHash& hash) {
  auto hold = history::hold_history_reader(db, vault_id);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (!hold->conn()) return std::optional<std::string>();
  auto text = history::read_history_content(*hold->conn(), hash);
  if (!text) db.exhaustion().note_data_root_result(text);
  return text;
}

// Sorts refusals into those that pause the lane and those that concern this blob alone. Only the
// latter are logged here, and they return an empty verdict, which refused() turns into Rejected.
BlobRefusalVerdict classify_history_blob_refusal(const HistoryLaneContext& context, const HistoryBlobRefusal& refusal) {
  using K = HistoryBlobRefusal::Kind;
  switch (refusal.kind) {
    case K::UnboundVault: return {HistoryHold::NoPlane};
    case K::Quota: return {HistoryHold::Quota};
    case K::Capped: return {HistoryHold::Capped};
    case K::ResetWindow: return {HistoryHold::Deferred};
    case K::BlobNamed:
    case K::BlobDiffers:
    case K::PartConflict:
    case K::StagedCap:
    case K::Other: break;
  }
  log::warn(kTarget, "the relay refused a history version's text",
            {{"local_id", context.local_id},
             {"kind", refusal_kind_name(refusal.kind)},
             {"sentence", refusal.sentence}});
  return {};
}

Result<BlobTransfer> transfer_history_blob(HistoryLaneContext& context, const HistoryBlobRef& ref,
                                           std::uint64_t& bytes_moved) {
  // Comes before the session lookup, so once the budget is spent even a blob that is already
  // uploaded answers Later.
  if (leg_budget_spent(context, bytes_moved)) return of(BlobTransfer::Kind::Later);
  auto row = read_history_part_session(context.history, context.local_id, context.plane, ref.blob);
  if (!row) return std::unexpected(std::move(row.error()));
  // The nonce must match as well, since a complete row under another nonce describes different
  // sealed bytes. A match answers without loading the text or calling the relay.
  if (*row && (*row)->complete() && (*row)->nonce == ref.nonce) return of(BlobTransfer::Kind::Uploaded);
  auto text = load_history_text(context.history, context.local_id, ref.content);
  if (!text) return std::unexpected(std::move(text.error()));
  // Without the text there is nothing to seal, and waiting for another round would not bring it
  // back.
  if (!*text) return of(BlobTransfer::Kind::Rejected);
  const auto plain = sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>((*text)->data()), (*text)->size());
  sync_protocol::Bytes sealed =
      sync_protocol::seal_history_blob(context.history_key, ref.nonce, context.plane, ref.blob, plain);
  // The limit applies to the sealed size, not the text's. At 1,048,544 bytes the blob goes in one
  // PUT; one byte more makes two parts, of 1,032,192 and 16,353 bytes.
  if (sealed.size() > kWholeBlobLimit) return upload_in_parts(context, ref, sealed, bytes_moved);

  // Hash and length are taken before `sealed` is moved into the encoded body, because the session
  // row needs both afterwards.
  const auto sha = sync_protocol::sha256(sealed);
  const std::uint64_t sealed_len = sealed.size();
  const auto body = sync_protocol::encode_sealed_history({ref.nonce, std::move(sealed)});
  // Counts the encoded body before the PUT, so a failed or refused attempt still uses up the leg's
  // budget. The part path counts only accepted parts.
  bytes_moved += body.size();
  auto put = context.relay.put_history_blob(context.vault, ref.blob, body);
  if (!put) return std::unexpected(std::move(put.error()));
  if (auto* refusal = std::get_if<HistoryBlobRefusal>(&*put)) return refused(context, *refusal);
  if (auto r = record_uploaded(context, ref, sha, sealed_len); !r) return std::unexpected(std::move(r.error()));
  return of(BlobTransfer::Kind::Uploaded);
}

}  // namespace tovel::sync::history_lane
