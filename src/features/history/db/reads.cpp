/*
 * Read-side queries over a vault's history store, plus the actor lists and sync figures built from
 * them. Functions that take a HistoryDb first obtain a ReaderHold, which keeps the reader slot
 * locked until it is destroyed; helpers that take a Connection run under a hold their caller
 * already has. A vault without a store gives an empty or zero answer rather than an error, while a
 * failing SQL step ends the read and passes its error up. Counts leave through saturate_count,
 * which fits them to 32 bits.
 */
#include "features/history/db/reads.hpp"

#include <limits>

#include "features/history/db/decode.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"

namespace tovel::history {
namespace {

// T appears only in the return type, so it can't be deduced and each call has to spell it out.
template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The SQL must take the plane as its first parameter and give an integer in its first column.
Result<std::int64_t> count_of(sqlite::Connection& conn, std::string_view sql, const HistoryPlane& plane) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail<std::int64_t>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(plane)); !r) return fail<std::int64_t>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::int64_t>(std::move(row.error()));
  if (!*row) return 0;
  return stmt->column_int(0);
}

}  // namespace

// The lock is taken before the slot is checked, so the test for an open connection and the filling
// of the slot happen under one guard. The opened connection stays in the slot, where later holds
// find it and skip the opening.
Result<ReaderHold> hold_history_reader(HistoryDb& db, std::string_view vault_id) {
  auto slot = db.vault_slot(vault_id);
  if (!slot) return fail<ReaderHold>(std::move(slot.error()));
  auto guard = db.lock_connection(**slot, ConnectionRole::Reader);
  if (!guard->has_value()) {
    auto opened = db.connection_for_vault(**slot);
    if (!opened) return fail<ReaderHold>(std::move(opened.error()));
    // An empty result leaves the slot empty; conn() then returns null, which callers must test
    // before any query.
    if (opened->has_value()) *guard = std::move(*opened);
  }
  return ReaderHold(std::move(*slot), std::move(guard));
}

Result<std::vector<HistoryPageId>> history_ids_for_path(HistoryDb& db, std::string_view vault_id,
                                                        std::string_view rel_path) {
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<std::vector<HistoryPageId>>(std::move(hold.error()));
  if (!hold->conn()) return std::vector<HistoryPageId>{};
  auto page = live_page_at(*hold->conn(), rel_path);
  if (!page) return fail<std::vector<HistoryPageId>>(std::move(page.error()));
  if (!*page) return std::vector<HistoryPageId>{};
  // The hold is still alive here, so the page lookup and its alias class use the same locked
  // connection.
  return history_page_class(*hold->conn(), **page);
}

Result<std::optional<HistoryPause>> read_history_pauses(sqlite::Connection& conn, const HistoryPlane& plane) {
  auto stmt = conn.prepare_cached("SELECT reason, since_ms FROM history_paused WHERE plane = ?1");
  if (!stmt) return fail<std::optional<HistoryPause>>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(plane)); !r) return fail<std::optional<HistoryPause>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<HistoryPause>>(std::move(row.error()));
  // No row for the plane means publication is not paused, which is distinct from a failed read.
  if (!*row) return std::optional<HistoryPause>();
  return std::optional<HistoryPause>(HistoryPause{stmt->column_text(0), stmt->column_int(1)});
}

Result<std::set<std::pair<std::uint64_t, std::uint64_t>>> list_shared_history_seqs(HistoryDb& db,
                                                                                    std::string_view vault_id,
                                                                                    const HistoryPlane& plane,
                                                                                    std::uint64_t actor) {
  using Seqs = std::set<std::pair<std::uint64_t, std::uint64_t>>;
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<Seqs>(std::move(hold.error()));
  Seqs out;
  if (!hold->conn()) return out;
  auto stmt = hold->conn()->prepare(
      "SELECT actor, seq FROM history_records WHERE plane = ?1 AND shared = 1 AND actor = ?2 ORDER BY seq");
  if (!stmt) return fail<Seqs>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(plane)); !r) return fail<Seqs>(std::move(r.error()));
  if (auto r = stmt->bind_blob(2, actor_blob(actor)); !r) return fail<Seqs>(std::move(r.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<Seqs>(std::move(row.error()));
    if (!*row) break;
    auto a = actor_of_blob(stmt->column_blob(0));
    // An actor blob that doesn't decode drops its row only; the rest of the list is still
    // returned.
    if (!a) continue;
    out.emplace(*a, sqlite::from_stored(stmt->column_int(1)));
  }
  return out;
}

// A lone "+" is refused, as is a second sign, since the digit loop accepts hexadecimal characters
// only.
std::optional<std::uint64_t> parse_roster_actor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Empty text also enters this branch and is refused below. Seventeen digits starting with one
  // zero lose that zero and pass; seventeen starting with 1 are refused.
  if (text.empty() || text.size() > 16) {
    // More than 16 digits overflows unless they are leading zeros.
    while (text.size() > 16 && text.front() == '0') text.remove_prefix(1);
    if (text.empty() || text.size() > 16) return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // At most 16 digits arrive here, four bits each, so the shift never pushes out a set bit. For
    // "1f", v goes from 1 to 16 | 15 = 31.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

HistoryActorLists collect_history_actors(const HistoryActorSources& sources, std::string_view vault_id) {
  HistoryActorLists out;
  // The linear search drops duplicates yet keeps insertion order, which a sorted set would lose.
  auto add = [&](std::uint64_t a) {
    for (auto m : out.machine) {
      if (m == a) return;
    }
    out.machine.push_back(a);
  };
  // Must run before the store's actors are added, because callers expect this device at the front
  // of the list.
  if (sources.account) {
    if (auto id = sources.account->device_actor_id(); id) add(*id);
  }
  if (sources.db) {
    for (auto a : sources.db->health_snapshot(vault_id).machine_actors) add(a);
  }
  if (sources.roster) {
    if (auto roster = sources.roster(); roster) {
      for (const auto& entry : *roster) {
        // An entry whose actor text doesn't parse is skipped. Unlike the machine list, known is
        // not checked for duplicates.
        if (auto a = parse_roster_actor(entry.actor)) out.known.emplace_back(*a, entry.label);
      }
    }
  }
  return out;
}

// Negative counts become 0 and large ones stop at the maximum: 4294967296 gives 4294967295, where
// a plain cast would wrap to 0.
std::uint32_t saturate_count(std::int64_t count) {
  if (count <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint64_t>(count) > kMax ? kMax : static_cast<std::uint32_t>(count);
}

Result<std::uint32_t> count_history_relay_deletes(sqlite::Connection& conn, const HistoryPlane& plane) {
  auto n = count_of(conn, "SELECT COUNT(*) FROM history_relay_deletes WHERE plane = ?1", plane);
  if (!n) return fail<std::uint32_t>(std::move(n.error()));
  return saturate_count(*n);
}

// An empty answer means no store manager or no root; a root without a store still gets an answer,
// with zero figures but real key and lane flags. The root and actor are fetched before the hold is
// taken, so no call into sources happens while the reader is locked.
Result<std::optional<HistorySyncCounts>> history_sync_counts(HistoryDb* db, HistorySyncStatusSources& sources,
                                                             std::string_view vault_id) {
  using Answer = std::optional<HistorySyncCounts>;
  if (!db) return Answer();
  auto root = sources.current_root(vault_id);
  if (!root) return fail<Answer>(std::move(root.error()));
  if (!*root) return Answer();
  const HistoryPlane plane = **root;
  auto actor = sources.device_actor_id();
  if (!actor) return fail<Answer>(std::move(actor.error()));
  HistorySyncCounts counts;
  {
    // The enclosing braces end the hold; moving the calls on sources inside them would run those
    // calls under the reader lock.
    auto hold = hold_history_reader(*db, vault_id);
    if (!hold) return fail<Answer>(std::move(hold.error()));
    if (sqlite::Connection* conn = hold->conn()) {
      // Selects unshared records made by this actor or marked own. The column and table fragments
      // come from shared constants, and the table fragment has to supply the alias r used here.
      auto stmt = conn->prepare(std::string("SELECT ") + std::string(kHistoryRecordColumns) +
                                std::string(kHistoryRecordFrom) +
                                "WHERE r.plane = ?1 AND r.shared = 0 AND (r.actor = ?2 OR r.own = 1)");
      if (!stmt) return fail<Answer>(std::move(stmt.error()));
      if (auto r = stmt->bind_blob(1, bytes_of(plane)); !r) return fail<Answer>(std::move(r.error()));
      if (auto r = stmt->bind_blob(2, actor_blob(*actor)); !r) return fail<Answer>(std::move(r.error()));
      std::int64_t pending = 0;
      std::int64_t held = 0;
      for (;;) {
        auto step = stmt->step();
        if (!step) return fail<Answer>(std::move(step.error()));
        if (!*step) break;
        auto row = read_history_record_row(*stmt);
        if (!row) return fail<Answer>(std::move(row.error()));
        // Whether a record can be published is judged on its decoded form, so rows are walked
        // instead of counted in SQL. One that doesn't decode counts as held, whereas a row that
        // can't be read fails the whole answer. One publishable, one unpublishable and one
        // undecodable record give pending 1, held 2.
        auto rec = decode_history_record(*row);
        if (rec && is_publishable_record(*rec)) ++pending;
        else ++held;
      }
      counts.pending = saturate_count(pending);
      counts.held = saturate_count(held);
      struct Figure {
        std::string_view sql;
        std::uint32_t* out;
      };
      // These cover the whole plane, whichever actor made the record. The blob_missing tests keep
      // owed and missing apart: a record owed its content with blob_missing = 1 counts as missing
      // only.
      const Figure figures[] = {
          {"SELECT COUNT(*) FROM history_records WHERE plane = ?1 AND content_state = 'owed' AND blob_missing = 0",
           &counts.owed},
          {"SELECT COUNT(*) FROM history_records WHERE plane = ?1 AND blob_missing = 1", &counts.missing},
          {"SELECT COUNT(*) FROM history_skipped WHERE plane = ?1", &counts.skipped},
          {"SELECT COUNT(*) FROM history_relay_deletes WHERE plane = ?1", &counts.relay_deletes},
      };
      for (const auto& f : figures) {
        auto n = count_of(*conn, f.sql, plane);
        if (!n) return fail<Answer>(std::move(n.error()));
        *f.out = saturate_count(*n);
      }
      auto pause = read_history_pauses(*conn, plane);
      if (!pause) return fail<Answer>(std::move(pause.error()));
      counts.pause = std::move(*pause);
    }
  }
  // Taken only after the history connection is released.
  counts.keys_held = sources.holds_root_keys(plane);
  // An error here discards the figures already gathered, so a caller never gets a partly filled
  // answer.
  auto flag = sources.lane_flag(vault_id);
  if (!flag) return fail<Answer>(std::move(flag.error()));
  counts.lane_flag = *flag;
  return Answer(counts);
}

}  // namespace tovel::history
