// Small statement helpers the lane's store code shares: coordinates bound as the schema stores
// them, one-shot writes and existence probes over cached statements, and fresh seal nonces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "components/sync_protocol/ids.hpp"
#include "features/history/types.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "kernel/runtime/random.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync::history_lane {

// ?1 plane, ?2 actor (8 bytes big-endian), ?3 seq.
inline Result<void> bind_coordinate(sqlite::Statement& stmt, const history::HistoryPlane& plane, std::uint64_t actor,
                                    std::uint64_t seq) {
  if (auto r = stmt.bind_blob(1, view_of(plane)); !r) return r;
  if (auto r = stmt.bind_blob(2, history::actor_blob(actor)); !r) return r;
  return stmt.bind(3, static_cast<std::int64_t>(seq));
}

// Runs a cached statement once; the number of rows it changed.
template <class Bind>
Result<std::int64_t> run_counted(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = bind(*stmt); !r) return std::unexpected(std::move(r.error()));
  const auto before = conn.total_changes();
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return conn.total_changes() - before;
}

template <class Bind>
Result<void> run(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto counted = run_counted(conn, sql, std::forward<Bind>(bind));
  if (!counted) return std::unexpected(std::move(counted.error()));
  return {};
}

// Whether a cached query answers a row.
template <class Bind>
Result<bool> answers_row(sqlite::Connection& conn, std::string_view sql, Bind&& bind) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = bind(*stmt); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool found = *row;
  if (auto r = stmt->reset(); !r) return std::unexpected(std::move(r.error()));
  return found;
}

inline Result<sync_protocol::Nonce> fresh_nonce(RandomSource& random) {
  sync_protocol::Nonce nonce{};
  if (auto r = random.fill(nonce); !r) return std::unexpected(std::move(r.error()));
  return nonce;
}

}  // namespace tovel::sync::history_lane
