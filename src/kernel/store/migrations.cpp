/*
 * Brings a SQLite store up to a list of migrations and records each one in a ledger table with its
 * name, time and checksum. run_migrations first holds every recorded row against the list and only
 * then applies what is not recorded, in version order. A disagreement travels as an ordinary Io
 * error whose text find_migration_conflict parses back, so writing and parsing share their
 * constants. The time functions write and check timestamp text.
 */
#include "kernel/store/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel {
namespace {

constexpr std::string_view kTarget = "tovel::kernel::migrations";
constexpr std::string_view kConflictPrefix = "applied migration V";
constexpr std::string_view kDivergentSuffix = " differs from this build's migration of that version";
constexpr std::string_view kMissingSuffix = " is not one of this build's migrations";

// Only the message gains the context; the SQLite and OS codes are copied along, so a caller can
// still classify the failure by them. An error without an IoError comes back unchanged.
AppError with_context(const AppError& error, std::string_view context) {
  const IoError* io = error.find_io_error();
  if (io == nullptr) return error;
  IoError copy = *io;
  copy.message = std::string(context) + copy.message;
  return AppError::io(std::move(copy));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// The newline keeps name and SQL apart, so moving a character from one to the other changes the
// hashed text. Since ledgers store this value, editing the SQL of an applied migration, even its
// white space, makes the recorded row Divergent.
std::uint64_t migration_checksum(const Migration& migration) {
  std::string text;
  text.reserve(migration.name.size() + 1 + migration.sql.size());
  text.append(migration.name).append("\n").append(migration.sql);
  return fnv1a64(text);
}

AppError migration_conflict_error(const MigrationConflict& conflict) {
  std::string message = fmt::format("{}{}__{}{}", kConflictPrefix, conflict.version, conflict.name,
                                    conflict.kind == MigrationConflictKind::Divergent ? kDivergentSuffix : kMissingSuffix);
  return AppError::io(IoError::with_message(IoErrorKind::Other, std::move(message)));
}

// Turns the text of migration_conflict_error back into its parts: "applied migration V3__x differs
// from ..." loses its prefix and suffix, and the remaining "3__x" splits into version 3 and name
// "x".
std::optional<MigrationConflict> find_migration_conflict(const AppError& error) {
  if (!error.is(AppError::Variant::Io)) return std::nullopt;
  const IoError* io = error.find_io_error();
  // An error carrying a SQLite or OS code is not a ledger conflict, whatever its text says.
  if (io == nullptr || io->sqlite_code != 0 || io->os_error != 0 || io->kind != IoErrorKind::Other) return std::nullopt;
  std::string_view text = io->message;
  if (!text.starts_with(kConflictPrefix)) return std::nullopt;
  text.remove_prefix(kConflictPrefix.size());
  MigrationConflict conflict;
  if (text.ends_with(kDivergentSuffix)) {
    conflict.kind = MigrationConflictKind::Divergent;
    text.remove_suffix(kDivergentSuffix.size());
  } else if (text.ends_with(kMissingSuffix)) {
    conflict.kind = MigrationConflictKind::Missing;
    text.remove_suffix(kMissingSuffix.size());
  } else {
    return std::nullopt;
  }
  // The first "__" is the separator, so a name may contain further ones.
  const auto sep = text.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view version = text.substr(0, sep);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), v);
  // The end check refuses a version such as "3a", which from_chars alone would read as 3.
  if (ec != std::errc() || end != version.data() + version.size() || v < INT32_MIN || v > INT32_MAX) {
    return std::nullopt;
  }
  conflict.version = static_cast<std::int32_t>(v);
  conflict.name = std::string(text.substr(sep + 2));
  return conflict;
}

// 0 gives "1970-01-01T00:00:00Z". tm_year counts from 1900 and tm_mon from 0, hence the two
// additions.
std::string rfc3339_utc(std::uint64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Checks ranges as well as shape. The shortest accepted text, such as "2024-02-29T12:00:00Z", has
// 20 characters, and that minimum also keeps the fixed indexes below in bounds.
bool is_rfc3339_date_time(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (s.size() < 20) return false;
  auto digits_at = [&](std::size_t pos, std::size_t n) { return pos + n <= s.size() && all_digits(s.substr(pos, n)); };
  if (!digits_at(0, 4) || s[4] != '-' || !digits_at(5, 2) || s[7] != '-' || !digits_at(8, 2)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits_at(11, 2) || s[13] != ':' || !digits_at(14, 2) || s[16] != ':' || !digits_at(17, 2)) return false;
  const int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  const int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2)), second = number(s.substr(17, 2));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February has 29 days in 2024 and 2000 but 28 in 1900.
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  // In "2024-02-29T12:00:00.5+02:00" the fraction ends at index 21, and 21 + 6 equals the length
  // of 27, so nothing may follow the offset.
  if (pos + 6 != s.size() || !digits_at(pos + 1, 2) || s[pos + 3] != ':' || !digits_at(pos + 4, 2)) return false;
  return number(s.substr(pos + 1, 2)) <= 23 && number(s.substr(pos + 4, 2)) <= 59;
}

std::optional<MigrationConflict> recorded_migration_conflict(std::span<const Migration> migrations,
                                                             std::int64_t version, std::string_view name,
                                                             std::string_view checksum) {
  const auto it =
      std::find_if(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == version; });
  const auto v32 = static_cast<std::int32_t>(version);
  if (it == migrations.end()) return MigrationConflict{MigrationConflictKind::Missing, v32, std::string(name)};
  // A leading plus sign is tolerated; the rest is compared as decimal text, so leading zeros would
  // not match.
  if (checksum.starts_with('+')) checksum.remove_prefix(1);
  if (name != it->name || checksum != std::to_string(migration_checksum(*it))) {
    return MigrationConflict{MigrationConflictKind::Divergent, v32, std::string(name)};
  }
  return std::nullopt;
}

std::int32_t highest_migration_version(std::span<const Migration> migrations) {
  std::int32_t highest = 0;
  for (const Migration& m : migrations) highest = std::max(highest, m.version);
  return highest;
}

// Stops at the first failure. Migrations committed before it stay, and the next call skips them
// because their versions are in the ledger.
Result<void> run_migrations(sqlite::Connection& conn, std::span<const Migration> migrations, const Clock& clock) {
  std::vector<Migration> ordered(migrations.begin(), migrations.end());
  std::sort(ordered.begin(), ordered.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });

  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
      "applied_on TEXT NOT NULL, checksum TEXT NOT NULL)",
      kMigrationLedgerTable);
  if (auto r = conn.exec(create); !r) return r;

  std::map<std::int64_t, std::pair<std::string, std::string>> applied;  // version -> (name, checksum)
  {
    auto stmt = conn.prepare(fmt::format("SELECT version, name, checksum FROM {}", kMigrationLedgerTable));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      applied.emplace(stmt->column_int(0), std::make_pair(stmt->column_text(1), stmt->column_text(2)));
    }
  }

  // The whole ledger is checked before any migration runs, so a conflict leaves the store's other
  // tables as they were.
  for (const auto& [version, recorded] : applied) {
    if (auto conflict = recorded_migration_conflict(ordered, version, recorded.first, recorded.second)) {
      return std::unexpected(migration_conflict_error(*conflict));
    }
  }

  for (const Migration& m : ordered) {
    if (applied.contains(m.version)) continue;
    log::info(kTarget, "applying migration", {{"version", m.version}, {"name", m.name}});
    const std::string label = fmt::format("migration V{}__{} failed: ", m.version, m.name);
    // The migration's SQL and its ledger row share one transaction, so neither is committed
    // without the other. The SQL must not hold a BEGIN of its own, which SQLite refuses inside a
    // transaction.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(with_context(tx.error(), label));
    if (auto r = conn.exec(m.sql); !r) return std::unexpected(with_context(r.error(), label));
    auto insert = conn.prepare(fmt::format(
        "INSERT INTO {} (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)", kMigrationLedgerTable));
    if (!insert) return std::unexpected(with_context(insert.error(), label));
    // Each step runs only if the one before succeeded, so `r` keeps the first failure for the
    // single return below.
    Result<void> r = insert->bind(1, static_cast<std::int64_t>(m.version));
    if (r) r = insert->bind(2, m.name);
    if (r) r = insert->bind(3, std::string_view(rfc3339_utc(unix_now_secs(clock))));
    if (r) r = insert->bind(4, std::string_view(std::to_string(migration_checksum(m))));
    if (r) r = insert->run();
    insert = sqlite::Statement();  // finalise before COMMIT
    if (r) r = tx->commit();
    if (!r) return std::unexpected(with_context(r.error(), label));
  }
  return {};
}

}  // namespace tovel
