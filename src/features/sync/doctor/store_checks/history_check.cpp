/*
 * Builds the history store check from the store file, the copies set aside beside it and its
 * recorded health causes. check_history_store reports the last two even when there is no store,
 * then opens the file read-only and judges its migrations before it queries the tables. The add_
 * functions append to one shared CheckLines, and those that query the store each run their own
 * SQL. If one of those queries fails, that becomes a finding and the remaining parts still run.
 */
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "features/history/db/mod.hpp"
#include "features/history/db/schema.hpp"
#include "features/history/sidecar.hpp"
#include "features/sync/doctor/store_checks/stores.hpp"
#include "features/sync/doctor/store_checks/store_checks.hpp"
#include "kernel/store/migration_verdict.hpp"
#include "kernel/store/store.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

namespace {

// Counts pages without a path that still have a revision to show. Some page of the same alias
// group must have a retired path; COALESCE lets an id without an alias stand for itself. A
// revision drops out when a forget in the same page and plane is later, compared by time, then
// actor, then seq: a forget at (500, 2, 1) beats a revision at (500, 1, 9), because the times tie
// and actor 2 is higher. One surviving revision is enough, and DISTINCT keeps a page with several
// from counting more than once.
constexpr std::string_view kDeletedPagesSql =
    "SELECT COUNT(DISTINCT p.id) FROM history_pages p JOIN history_records r ON r.page = p.id WHERE p.path IS NULL "
    "AND r.kind = 'revision' AND EXISTS (SELECT 1 FROM history_pages q WHERE q.retired_path IS NOT NULL AND "
    "COALESCE((SELECT canonical FROM history_aliases WHERE alias = q.id), q.id) = COALESCE((SELECT canonical FROM "
    "history_aliases WHERE alias = p.id), p.id)) AND NOT EXISTS (SELECT 1 FROM history_records f WHERE f.page = p.id "
    "AND f.plane = r.plane AND f.kind = 'forget' AND (f.shown_at_ms, f.actor, f.seq) > (r.shown_at_ms, r.actor, "
    "r.seq))";

// The planes come from a UNION of six sources, so a plane known only from a paused row or an owed
// record still gets its line, and only one. add_lanes reads the columns by position: 0 plane, 1
// cursor (0 when there is none), 2 and 3 deletes and those with a gate, 4 and 5 skipped and
// undecodable, 6 owed blobs not marked missing, 7 and 8 the pause's reason and start. A column
// added or moved here has to be changed there too.
constexpr std::string_view kLaneSql =
    "WITH planes(plane) AS (SELECT plane FROM history_cursor UNION SELECT plane FROM history_relay_deletes UNION "
    "SELECT plane FROM history_skipped UNION SELECT plane FROM history_paused UNION SELECT plane FROM "
    "history_part_sessions UNION SELECT plane FROM history_records WHERE content_state = 'owed') SELECT p.plane, "
    "COALESCE((SELECT after FROM history_cursor c WHERE c.plane = p.plane), 0), (SELECT COUNT(*) FROM "
    "history_relay_deletes d WHERE d.plane = p.plane), (SELECT COUNT(*) FROM history_relay_deletes d WHERE d.plane = "
    "p.plane AND d.gate_actor IS NOT NULL), (SELECT COUNT(*) FROM history_skipped k WHERE k.plane = p.plane), (SELECT "
    "COUNT(*) FROM history_skipped k WHERE k.plane = p.plane AND k.reason = 'undecodable'), (SELECT COUNT(*) FROM "
    "history_records r WHERE r.plane = p.plane AND r.content_state = 'owed' AND r.blob_missing = 0), (SELECT reason "
    "FROM history_paused h WHERE h.plane = p.plane), (SELECT since_ms FROM history_paused h WHERE h.plane = p.plane) "
    "FROM planes p ORDER BY p.plane";

// The loop variable is unsigned so that a byte of 0xff gives "ff" even where char is signed. Two
// digits per byte keep the text unambiguous: 0x0a gives "0a".
std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The length test matters because all_of is true for an empty range, so an empty plane would
// otherwise pass as the zero plane.
bool is_zero_plane(std::string_view plane) {
  return plane.size() == 16 && std::all_of(plane.begin(), plane.end(), [](char c) { return c == 0; });
}

std::string_view sharing_state(std::int64_t shared) {
  switch (shared) {
    case 0: return "pending";
    case 1: return "shared";
    case 2: return "local only";
    default: return "of an unknown sharing state";
  }
}

// Goes through the causes in enum order, which needs their values to run from 0 without gaps. A
// recorded cause whose name this build doesn't produce is not shown, and health that can't be read
// adds no line.
void add_health_lines(CheckLines& lines, const fs::path& store) {
  const auto health = history::read_history_health(store);
  if (!health) return;
  for (std::size_t i = 0; i < history::kHealthCauseCount; ++i) {
    const auto cause = static_cast<history::HealthCause>(i);
    const std::string_view name = history::health_cause_name(cause);
    const auto it = health->causes.find(name);
    if (it == health->causes.end()) continue;
    std::string line =
        fmt::format("{}: {} occurrence(s), last at unix ms {}{}", name, it->second.count, it->second.last_at_ms,
                    cause == history::HealthCause::ConnectionPoisoned
                        ? " (development builds only; a release build stops instead)"
                        : "");
    // Only a cause that is still active counts as a problem; one that has ended stays as a note
    // and leaves the exit status alone.
    if (it->second.active) {
      lines.finding(line + " (ACTIVE)");
    } else {
      lines.note(std::move(line));
    }
  }
}

// Meant for aggregate queries, which give a row even over an empty table. No row at all is
// therefore treated as an error and not as 0.
Result<std::int64_t> count_of(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(sqlite::no_rows_failure());
  return stmt->column_int(0);
}

void add_counts(CheckLines& lines, sqlite::Connection& conn) {
  auto pages = count_of(conn, "SELECT COUNT(*) FROM history_pages");
  // Each count runs only if those before it worked. The 0 put in its place is never printed,
  // because the failed count makes the test below take the finding branch.
  auto deleted = pages ? count_of(conn, kDeletedPagesSql) : Result<std::int64_t>(0);
  auto revisions = pages && deleted ? count_of(conn, "SELECT COUNT(*) FROM history_records WHERE kind = 'revision'")
                                    : Result<std::int64_t>(0);
  if (pages && deleted && revisions) {
    lines.note(fmt::format("{} page(s) ({} deleted), {} revision(s)", *pages, *deleted, *revisions));
  } else {
    lines.finding("the history store's tables couldn't be counted, because its layout isn't what this version expects");
  }
}

Result<void> add_planes(CheckLines& lines, sqlite::Connection& conn) {
  // The order by plane is what the grouping below depends on: a row is compared only with the last
  // group, so unsorted rows would split one plane over several notes. Two rows of one plane, 2
  // shared forgets and 5 pending revisions, become "2 forget(s) shared, 5 revision(s) pending".
  auto stmt = conn.prepare(
      "SELECT plane, kind, shared, COUNT(*) FROM history_records GROUP BY plane, kind, shared ORDER BY plane, kind, "
      "shared");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::vector<std::string>>> planes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    std::string plane = stmt->column_blob(0);
    std::string item = fmt::format("{} {}(s) {}", stmt->column_int(3), stmt->column_text(1),
                                   sharing_state(stmt->column_int(2)));
    if (planes.empty() || planes.back().first != plane) planes.emplace_back(std::move(plane), std::vector<std::string>{});
    planes.back().second.push_back(std::move(item));
  }
  // Notes are added only after the last row was read, so a failure halfway leaves just the
  // caller's finding and no partial list.
  for (const auto& [plane, items] : planes) {
    lines.note(fmt::format("plane {}{}: {}", hex_of(plane),
                           is_zero_plane(plane) ? " (the zero plane: kept on this device only, never shared)" : "",
                           fmt::join(items, ", ")));
  }
  return {};
}

Result<void> add_lanes(CheckLines& lines, sqlite::Connection& conn) {
  auto stmt = conn.prepare(kLaneSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Held back until all rows are read, for the same reason as in add_planes.
  std::vector<std::string> notes;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    std::string paused;
    // For a plane that isn't paused both subqueries give NULL, and the pause text stays empty.
    if (!stmt->column_is_null(7) && !stmt->column_is_null(8)) {
      paused = fmt::format("; publication paused ({}) since unix ms {}", stmt->column_text(7), stmt->column_int(8));
    }
    notes.push_back(fmt::format(
        "lane for plane {}: relay cursor at {}, {} relay delete(s) queued ({} waiting for their forget), {} record(s) "
        "skipped ({} written by a newer build), {} blob(s) still to fetch{}",
        hex_of(stmt->column_blob(0)), stmt->column_int(1), stmt->column_int(2), stmt->column_int(3),
        stmt->column_int(4), stmt->column_int(5), stmt->column_int(6), paused));
  }
  for (auto& note : notes) lines.note(std::move(note));
  return {};
}

Result<void> add_coordinates(CheckLines& lines, sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT actor, MAX(seq) FROM history_records GROUP BY actor ORDER BY actor");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> items;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string actor = stmt->column_blob(0);
    std::string name;
    // An eight-byte actor is read as a big-endian number: six zero bytes, then 01 and 02, give 1 *
    // 256 + 2 = 258. Any other length is shown in hex, so an odd value is still reported and not
    // dropped.
    if (actor.size() == 8) {
      std::uint64_t v = 0;
      for (unsigned char c : actor) v = (v << 8) | c;
      name = std::to_string(v);
    } else {
      name = hex_of(actor);
    }
    items.push_back(fmt::format("actor {} at {}", name, stmt->column_int(1)));
  }
  // A store without records gives no line, since there is no coordinate to name.
  if (!items.empty()) {
    lines.note(fmt::format("highest seq per actor in this store: {}. This report does not read the account store, so "
                           "this device's floor is not shown.",
                           fmt::join(items, ", ")));
  }
  return {};
}

Result<void> add_content(CheckLines& lines, sqlite::Connection& conn, const fs::path& store) {
  // SUM over an empty table is NULL, which COALESCE turns into 0.
  auto sum = count_of(conn, "SELECT COALESCE(SUM(length(bytes)), 0) FROM history_content");
  if (!sum) return std::unexpected(std::move(sum.error()));
  // A negative sum becomes 0, because the cast would turn -1 into a huge unsigned number.
  const std::uint64_t content = *sum < 0 ? 0 : static_cast<std::uint64_t>(*sum);
  struct stat st {};
  // A failed stat shows as size 0 and doesn't fail the part, as the content sum is still worth
  // reporting.
  const std::uint64_t file_size = ::stat(store.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  lines.note(fmt::format("{} byte(s) of distinct revision content against a {} byte ceiling ({}% used); the file "
                         "itself is {} byte(s)",
                         content, kHistoryContentCeiling, ceiling_percent(content), file_size));
  lines.note("the ceiling counts distinct payload, not the sum of revision sizes (identical bytes are stored once); "
             "it does not bind page heads, which are never pruned, so a vault with enough pages exceeds it by design; "
             "it is enforced at each retention pass rather than continuously, so a burst between passes overshoots; "
             "and it is not the file's size on disk");
  return {};
}

// The verdict's line, and whether it is a finding.
std::pair<std::string, bool> history_verdict_line(const Result<MigrationVerdict>& verdict) {
  const std::int32_t shipped = highest_migration_version(history::history_db_migrations());
  if (!verdict) {
    return {fmt::format("the store's recorded migrations couldn't be checked ({}), so this report can't say whether "
                        "this Tovel will open the store",
                        verdict.error().message()),
            true};
  }
  switch (verdict->kind) {
    case MigrationVerdictKind::Matching:
      return {fmt::format("schema V{}, matching this version", verdict->highest_recorded), false};
    case MigrationVerdictKind::WillMigrate:
      return {fmt::format("schema V{}, which this version will migrate to V{} the next time it opens the store",
                          verdict->highest_recorded, shipped),
              false};
    case MigrationVerdictKind::Mismatch:
      // As in the account check, equal version numbers get a sentence without them, since naming
      // the same number twice wouldn't explain the mismatch.
      if (verdict->highest_recorded == shipped) {
        return {"the store's recorded migrations don't match this version's, so this Tovel won't open it and leaves "
                "it untouched",
                true};
      }
      return {fmt::format("the store is at schema V{} and this version ships V{}. Its recorded migrations don't "
                          "match, so this Tovel won't open it and leaves it untouched",
                          verdict->highest_recorded, shipped),
              true};
    case MigrationVerdictKind::LedgerUnreadable:
      return {"the store's recorded migrations can't be read. The next time this Tovel opens the store, it will set "
              "the store aside and start a fresh one, and the note history so far will be only in the set-aside copy",
              true};
    case MigrationVerdictKind::NoLedger:
      return {"the store has no migration history, so it isn't a Tovel history store, or its schema table is gone",
              true};
  }
  return {"", false};
}

}  // namespace

// Rounds down and isn't capped: 268435456 bytes give 50, one byte under the ceiling gives 99, and
// twice the ceiling gives 200.
std::uint64_t ceiling_percent(std::uint64_t content_bytes) {
  std::uint64_t product = 0;
  // The multiplication is checked because a wrapped product would report a small share for an
  // enormous size. The answer used instead, 34359738367, is also the largest the normal path can
  // return, so the result never falls as the content grows.
  if (__builtin_mul_overflow(content_bytes, std::uint64_t{100}, &product)) {
    return std::numeric_limits<std::uint64_t>::max() / kHistoryContentCeiling;
  }
  return product / kHistoryContentCeiling;
}

DoctorCheck check_history_store(const fs::path& data_root, std::string_view vault_id) {
  auto store = history::history_db_path(data_root, vault_id);
  if (!store) return unusable_vault_id_finding(kHistoryStoreCheck);
  CheckLines lines;
  // Both this and the health lines come before the existence test, so they appear even if the
  // store itself is gone.
  add_quarantine_lines(lines, *store,
                       "{} damaged history store(s) set aside beside this vault's, {} bytes in total. A fresh one was "
                       "started, so the versions they held are only in those files");
  add_health_lines(lines, *store);
  if (!metadata_readable(*store)) {
    lines.note("no history store yet. History starts when notes are first saved, so timelines are empty until then");
    return std::move(lines).into(kHistoryStoreCheck);
  }
  auto conn = open_store_file_read_only(*store);
  if (!conn) {
    lines.finding("the history store exists but could not be opened read-only: " + conn.error().message());
    return std::move(lines).into(kHistoryStoreCheck);
  }
  const auto verdict = store_migration_verdict(*conn, kHistoryStoreLabel, history::history_db_migrations());
  auto [verdict_line, verdict_is_finding] = history_verdict_line(verdict);
  // Only WillMigrate stops here. After a mismatch, an unreadable ledger or a failed verdict the
  // queries still run, and a table that isn't as expected shows up as a finding of its own.
  if (verdict && verdict->kind == MigrationVerdictKind::WillMigrate) {
    // The older layout is not what the queries below expect.
    lines.note(std::move(verdict_line));
    return std::move(lines).into(kHistoryStoreCheck);
  }
  add_counts(lines, *conn);
  // The parts don't depend on each other, so a failed one is reported and the next is still tried.
  if (auto r = add_planes(lines, *conn); !r) {
    lines.finding("the history records could not be counted by plane: " + r.error().message());
  }
  if (auto r = add_lanes(lines, *conn); !r) lines.finding("the history lane's state could not be read: " + r.error().message());
  if (auto r = add_coordinates(lines, *conn); !r) {
    lines.finding("the history coordinates could not be read: " + r.error().message());
  }
  if (auto r = add_content(lines, *conn, *store); !r) {
    lines.finding("the stored content could not be measured: " + r.error().message());
  }
  // Added after the queries, so the verdict is the last entry in whichever list it joins.
  if (verdict_is_finding) {
    lines.finding(std::move(verdict_line));
  } else {
    lines.note(std::move(verdict_line));
  }
  return std::move(lines).into(kHistoryStoreCheck);
}

}  // namespace tovel::doctor
