/*
 * Builds the account store check in stages: copies set aside, then whether the file is there,
 * opens, passes SQLite's quick check and carries migrations this version accepts. From the
 * existence test on, a stage runs only when the one before it left something to read, so the first
 * obstacle is the one reported. Every stage writes to the same CheckLines, which each exit turns
 * into the DoctorCheck.
 */
#include <fmt/core.h>

#include "features/sync/account/schema.hpp"
#include "features/sync/doctor/store_checks/store_checks.hpp"
#include "features/sync/doctor/store_checks/stores.hpp"
#include "kernel/store/migration_verdict.hpp"
#include "kernel/store/store.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncOffEverywhere = "starts with sync off for every vault on this machine";

// Adds one line per verdict. Matching and WillMigrate are notes, because the store will open; the
// other kinds, and a verdict that couldn't be reached, are findings and so make the doctor exit
// with 1.
void add_verdict_line(CheckLines& lines, const Result<MigrationVerdict>& verdict) {
  const std::span<const Migration> list = sync::migrate_account_db();
  const std::int32_t shipped = highest_migration_version(list);
  const std::string refusal =
      fmt::format("this Tovel won't open it and leaves it untouched, and {}", kSyncOffEverywhere);
  // Has to come before the switch, since a failed result holds no verdict to read.
  if (!verdict) {
    lines.finding(fmt::format("the account store's recorded migrations couldn't be checked ({}), so this report "
                              "can't say whether this Tovel will open the store",
                              verdict.error().message()));
    return;
  }
  switch (verdict->kind) {
    case MigrationVerdictKind::Matching:
      lines.note(fmt::format("schema V{}, matching this version", verdict->highest_recorded));
      return;
    case MigrationVerdictKind::WillMigrate:
      lines.note(fmt::format("schema V{}, which this version will migrate to V{} the next time it opens the store",
                             verdict->highest_recorded, shipped));
      return;
    case MigrationVerdictKind::Mismatch:
      // The recorded migrations can differ although the highest number is the same. With both at
      // 3, the other sentence would say the store is at V3 and this version ships V3, which
      // explains nothing.
      if (verdict->highest_recorded == shipped) {
        lines.finding("the account store's recorded migrations don't match this version's, so " + refusal);
      } else {
        lines.finding(fmt::format("the account store is at schema V{} and this version ships V{}. Its recorded "
                                  "migrations don't match, so {}",
                                  verdict->highest_recorded, shipped, refusal));
      }
      return;
    case MigrationVerdictKind::LedgerUnreadable:
      lines.finding("the account store's recorded migrations can't be read, so " + refusal);
      return;
    case MigrationVerdictKind::NoLedger:
      lines.finding(fmt::format("the account store has no migration history, so it isn't a Tovel account store, or "
                                "its schema table is gone. This Tovel won't open it, and {}",
                                kSyncOffEverywhere));
      return;
  }
}

}  // namespace

DoctorCheck check_account_store(const fs::path& data_root) {
  const fs::path store = data_root / kAccountStoreLabel;
  CheckLines lines;
  // Done before the existence test, so copies set aside are reported even when no current store
  // stands beside them.
  add_quarantine_lines(lines, store,
                       "{} damaged account store(s) set aside beside this machine's, {} bytes in total. A fresh one "
                       "was started, so the sign-in and unfinished password-change state they held is only in those "
                       "files");
  if (!metadata_readable(store)) {
    lines.note("no account store yet: this machine has never signed in");
    // into() can only be called on an rvalue and moves the gathered lines out, so it has to be the
    // last use of them on each path.
    return std::move(lines).into(kAccountStoreCheck);
  }
  auto conn = open_store_file_read_only(store);
  if (!conn) {
    lines.finding(fmt::format("the account store exists but couldn't be opened read-only ({}), so Tovel would start "
                              "with sync off for every vault on this machine",
                              conn.error().message()));
    return std::move(lines).into(kAccountStoreCheck);
  }
  // Gathers the three ways the query can fail into one error. The statement is local to the
  // lambda, so it is destroyed before the connection is closed below. Reading one row is enough to
  // tell the cases apart, as SQLite answers a sound database with the single row "ok".
  auto answer = [&]() -> Result<std::string> {
    auto stmt = conn->prepare("PRAGMA quick_check");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(sqlite::no_rows_failure());
    return stmt->column_text(0);
  }();
  // SQLite doesn't read the file's content until a statement needs it, so a file that is no
  // database can open and fail only here. An error means the check couldn't run; any text but "ok"
  // means it ran and found damage.
  if (!answer) {
    lines.finding(fmt::format("the account store opens but can't be read ({}). It isn't a usable database, so Tovel "
                              "would start with sync off for every vault on this machine",
                              answer.error().message()));
  } else if (*answer != "ok") {
    lines.finding(fmt::format("the account store opens, but its integrity check reports `{}`. Tovel would set it "
                              "aside and start with sync off for every vault on this machine",
                              *answer));
  } else {
    lines.note("the account store opens read-only and reads back clean");
    // The migrations are judged only after the integrity check passes, so a damaged file isn't
    // also reported as a version problem.
    add_verdict_line(lines, store_migration_verdict(*conn, kAccountStoreLabel, sync::migrate_account_db()));
  }
  conn->close();
  return std::move(lines).into(kAccountStoreCheck);
}

}  // namespace tovel::doctor
