/*
 * Reads and writes capture_witness rows, handing each database failure back as an error so that it
 * stays distinct from finding nothing. The lookup by id and the insert share one helper that takes
 * the cache lock and then the vault's connection, whereas the latest time goes through the
 * known-vault check.
 */
#include "features/capture/drain/witness.hpp"

#include "features/capture/drain/clock.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/known_vault_cache.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::capture {

namespace {

// The guard lives until body has returned, so statements prepared inside it are gone before the
// lock is released. The return type is body's own, which must be a Result for the early errors to
// convert.
template <class F>
auto on_vault_connection(CacheDb& cache, std::string_view vault_id, F&& body)
    -> decltype(body(std::declval<sqlite::Connection&>())) {
  auto guard = cache.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto conn = cache.connection(*guard, vault_id);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return body(**conn);
}

}  // namespace

Result<std::optional<std::string>> query_capture_witness_day(CacheDb& cache, std::string_view vault_id,
                                                             std::string_view capture_id) {
  return on_vault_connection(cache, vault_id, [&](sqlite::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = conn.prepare("SELECT day FROM capture_witness WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, capture_id); !b) return std::unexpected(std::move(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is a success with an empty value, so callers have to test both layers.
    if (!*row) return std::nullopt;
    auto day = stmt->column_text_strict(0);
    if (!day) return std::unexpected(std::move(day.error()));
    return std::move(*day);
  });
}

Result<void> insert_capture_witness(CacheDb& cache, std::string_view vault_id, std::string_view capture_id,
                                    std::string_view day) {
  // Read before the lock is requested, so time spent waiting for it does not shift the stamp.
  const std::int64_t now = capture_now_ms();
  auto done = on_vault_connection(cache, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    // Filing the same id again succeeds without a change: after (a, 100, Monday), inserting (a,
    // 200, Tuesday) leaves 100 and Monday.
    auto stmt = conn.prepare("INSERT OR IGNORE INTO capture_witness (id, filed_ms, day) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(1, capture_id); !b) return b;
    if (auto b = stmt->bind(2, now); !b) return b;
    if (auto b = stmt->bind(3, day); !b) return b;
    return stmt->run();
  });
  // Successes are reported as well as failures, and by now the helper has released the lock.
  cache.exhaustion().note_store_result(done, vault_id);
  return done;
}

Result<std::optional<std::int64_t>> query_last_capture_filed_ms(CacheDb& cache, AppState& state,
                                                                std::string_view vault_id) {
  return with_known_vault_cache(cache, state, vault_id, [](sqlite::Connection& conn) -> Result<std::optional<std::int64_t>> {
    auto stmt = conn.prepare("SELECT MAX(filed_ms) FROM capture_witness");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // MAX over an empty table still yields one row, holding NULL, so the null test is what catches
    // a vault with no filings.
    if (!*row || stmt->column_is_null(0)) return std::nullopt;
    const std::int64_t latest = stmt->column_int(0);
    if (latest < 0) return std::nullopt;
    return latest;
  });
}

}  // namespace tovel::capture
