/*
 * Holds changed asset rows, upload sessions and a fetch cursor in memory and writes them together
 * in one store transaction. Each put or drop replaces the entry held for its asset, then flushes
 * straight away if the span is zero; with another span, `sent` flushes once enough bytes have been
 * counted. The held state is cleared only after a successful write, so a failed flush leaves the
 * same changes in place for the next one.
 */
#include "features/sync/drive/assets/store_batch.hpp"

#include "features/sync/db/statements.hpp"

namespace tovel::sync {

AssetStoreBatch::AssetStoreBatch(SyncDb& db, std::string vault, std::uint64_t span)
    : db_(db), vault_(std::move(vault)), span_(span) {}

Result<std::optional<AssetSession>> AssetStoreBatch::session(const AssetId& asset) {
  // A held none is returned as it is, so a session dropped in this batch does not reappear from
  // its stored row.
  if (auto held = sessions_.find(asset); held != sessions_.end()) return held->second;
  return asset_session(db_, vault_, asset);
}

Result<void> AssetStoreBatch::put_session(const AssetId& asset, const AssetSession& session) {
  sessions_.insert_or_assign(asset, session);
  return written_at_once();
}

Result<void> AssetStoreBatch::drop_session(const AssetId& asset) {
  // An empty entry rather than an erased one: it marks the stored row for deletion and keeps
  // `session` from reading it.
  sessions_.insert_or_assign(asset, std::nullopt);
  return written_at_once();
}

Result<void> AssetStoreBatch::put_row(const AssetRow& row) {
  rows_.insert_or_assign(row.asset, row);
  return written_at_once();
}

Result<void> AssetStoreBatch::sent(std::uint64_t bytes) {
  unwritten_bytes_ += bytes;
  // The count restarts at zero with no remainder carried: at a span of 8,000, three calls of 3,000
  // reach 9,000, so the third one flushes and the next span begins at 0. A zero span is excluded
  // because any count would reach it.
  if (span_ != kAtOnce && unwritten_bytes_ >= span_) return flush();
  return {};
}

Result<void> AssetStoreBatch::written_at_once() {
  if (span_ == kAtOnce) return flush();
  return {};
}

Result<void> AssetStoreBatch::flush() {
  unwritten_bytes_ = 0;
  if (held() == 0) return {};
  auto written = db_.write(vault_, [&](sqlite::Connection& conn) -> Result<void> {
    // Rows first: a session's asset row must exist before the session that refers to it.
    for (const auto& [asset, row] : rows_) {
      if (auto r = store_asset_row(conn, row); !r) return r;
    }
    for (const auto& [asset, session] : sessions_) {
      if (!session) {
        if (auto r = detail::execute(conn, "DELETE FROM sync_asset_sessions WHERE asset = ?1", {detail::blob(asset)});
            !r) {
          return r;
        }
        continue;
      }
      auto r = detail::execute(conn,
                               "INSERT INTO sync_asset_sessions\n"
                               "                 (asset, rev_counter, rev_actor, token, nonce, sha256, total_len,\n"
                               "                  plain_hash, sent, covered)\n"
                               "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
                               "             ON CONFLICT(asset) DO UPDATE SET\n"
                               "                 rev_counter = excluded.rev_counter, rev_actor = excluded.rev_actor,\n"
                               "                 token = excluded.token, nonce = excluded.nonce,\n"
                               "                 sha256 = excluded.sha256, total_len = excluded.total_len,\n"
                               "                 plain_hash = excluded.plain_hash, sent = excluded.sent,\n"
                               "                 covered = excluded.covered",
                               {detail::blob(asset), sqlite::to_stored(session->revision.counter),
                                sqlite::to_stored(session->revision.actor), session->token, detail::blob(session->nonce),
                                detail::blob(session->sha256), sqlite::to_stored(session->total_len),
                                detail::blob(session->plain_hash), sqlite::to_stored(session->sent),
                                std::int64_t{session->covered ? 1 : 0}});
      if (!r) return r;
    }
    // Last: the cursor names where the next pass starts only once the rows before it are stored.
    if (fetch_from_) {
      // The outer optional says whether the cursor changes at all, the inner one whether it names
      // an asset or is stored as NULL.
      const detail::Value from = *fetch_from_ ? detail::Value(detail::blob(**fetch_from_)) : detail::Value(detail::Null{});
      // A new cursor row starts with `through` at 0; an existing one keeps its `through` and
      // changes only `fetch_from`.
      return detail::execute(conn,
                             "INSERT INTO sync_asset_cursor (id, through, fetch_from) VALUES (0, 0, ?1) "
                             "ON CONFLICT(id) DO UPDATE SET fetch_from = excluded.fetch_from",
                             {from});
    }
    return {};
  });
  // Noted before the early return, so the disk-full state hears of failures as well as successes.
  db_.exhaustion().note_store_result(written, vault_);
  if (!written) return written;
  sessions_.clear();
  rows_.clear();
  fetch_from_.reset();
  return {};
}

}  // namespace tovel::sync
