#include "features/sync/db/asset_records.hpp"

#include <limits>

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::blob;
using detail::bound;
using detail::execute;
using sqlite::from_stored;

Result<AssetSession> read_session(const sqlite::Statement& stmt) {
  auto counter = detail::int_column(stmt, 0, "rev_counter");
  if (!counter) return fail<AssetSession>(std::move(counter.error()));
  auto actor = detail::int_column(stmt, 1, "rev_actor");
  if (!actor) return fail<AssetSession>(std::move(actor.error()));
  auto token = detail::text_column(stmt, 2, "token");
  if (!token) return fail<AssetSession>(std::move(token.error()));
  auto nonce_bytes = detail::blob_column(stmt, 3, "nonce");
  if (!nonce_bytes) return fail<AssetSession>(std::move(nonce_bytes.error()));
  auto sha_bytes = detail::blob_column(stmt, 4, "sha256");
  if (!sha_bytes) return fail<AssetSession>(std::move(sha_bytes.error()));
  auto total_len = detail::int_column(stmt, 5, "total_len");
  if (!total_len) return fail<AssetSession>(std::move(total_len.error()));
  auto plain_bytes = detail::blob_column(stmt, 6, "plain_hash");
  if (!plain_bytes) return fail<AssetSession>(std::move(plain_bytes.error()));
  auto sent = detail::int_column(stmt, 7, "sent");
  if (!sent) return fail<AssetSession>(std::move(sent.error()));
  auto covered = detail::int_column(stmt, 8, "covered");
  if (!covered) return fail<AssetSession>(std::move(covered.error()));

  auto nonce = nonce_from_blob(*nonce_bytes);
  if (!nonce) return fail<AssetSession>(std::move(nonce.error()));
  auto sha256 = hash_from_blob(*sha_bytes);
  if (!sha256) return fail<AssetSession>(std::move(sha256.error()));
  auto plain_hash = hash_from_blob(*plain_bytes);
  if (!plain_hash) return fail<AssetSession>(std::move(plain_hash.error()));
  return AssetSession{AssetRevision{from_stored(*counter), from_stored(*actor)},
                      std::move(*token),
                      *nonce,
                      *sha256,
                      from_stored(*total_len),
                      *plain_hash,
                      from_stored(*sent),
                      *covered != 0};
}

}  // namespace

Result<void> put_asset_row(SyncDb& db, std::string_view vault, const AssetRow& row) {
  return db.write(vault, [&](sqlite::Connection& conn) { return store_asset_row(conn, row); });
}

Result<void> record_asset_intent(SyncDb& db, std::string_view vault, std::string_view path, const AssetId& asset) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "INSERT OR REPLACE INTO sync_asset_intents (path, asset, trashed) VALUES (?1, ?2, 0)",
                   {path, blob(asset)});
  });
}

Result<void> mark_asset_intent_trashed(SyncDb& db, std::string_view vault, std::string_view path) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "UPDATE sync_asset_intents SET trashed = 1 WHERE path = ?1", {path});
  });
}

Result<void> drop_asset_intent(SyncDb& db, std::string_view vault, std::string_view path) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_asset_intents WHERE path = ?1", {path});
  });
}

Result<void> drop_asset_intents_of(SyncDb& db, std::string_view vault, const AssetId& asset) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_asset_intents WHERE asset = ?1", {blob(asset)});
  });
}

Result<std::optional<AssetSession>> asset_session(SyncDb& db, std::string_view vault, const AssetId& asset) {
  using Answer = std::optional<AssetSession>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn,
                      "SELECT rev_counter, rev_actor, token, nonce, sha256, total_len, plain_hash, sent, covered "
                      "FROM sync_asset_sessions WHERE asset = ?1",
                      {blob(asset)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<Answer>(std::move(row.error()));
    if (!*row) return Answer();
    auto session = read_session(*stmt);
    if (!session) return fail<Answer>(std::move(session.error()));
    return Answer(std::move(*session));
  });
}

Result<void> drop_asset_session(SyncDb& db, std::string_view vault, const AssetId& asset) {
  return db.write(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return execute(conn, "DELETE FROM sync_asset_sessions WHERE asset = ?1", {blob(asset)});
  });
}

Result<std::uint32_t> unsyncable_asset_count(SyncDb& db, std::string_view vault) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<std::uint32_t> {
    auto stmt = bound(conn, "SELECT cause, COUNT(*) FROM sync_assets WHERE cause IS NOT NULL GROUP BY cause", {});
    if (!stmt) return fail<std::uint32_t>(std::move(stmt.error()));
    std::uint64_t count = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<std::uint32_t>(std::move(row.error()));
      if (!*row) break;
      auto label = detail::text_column(*stmt, 0, "cause");
      if (!label) return fail<std::uint32_t>(std::move(label.error()));
      const auto cause = asset_cause_from_label(*label);
      if (cause == AssetCause::TooLarge || cause == AssetCause::PathTooLong) {
        count += static_cast<std::uint64_t>(stmt->column_int(1));
      }
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  });
}

}  // namespace tovel::sync
