/*
 * Tests the four checks that need neither sync nor a key: history store, vault presence witness,
 * account store and unreferenced assets. Each test builds a temporary Home, puts real files or
 * SQLite stores into it, damages them where the case calls for it, and compares the DoctorCheck
 * that comes back. Problems appear as outcome lines, which count, and plain information as notes,
 * which don't. Writers are closed before a check runs, so it reads what was committed to disk.
 */
#include "features/sync/doctor/store_checks/store_checks.hpp"

#include <gtest/gtest.h>

#include "doctor_support.hpp"
#include "features/history/db/schema.hpp"
#include "features/history/sidecar.hpp"
#include "features/sync/account/store.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::doctor {
namespace {

using testing_support::Home;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kVault = "00000000000000aa";
constexpr std::string_view kNoFolderCheck =
    "no folder check recorded. Tovel records one each time a vault opens, so this is expected for a vault that has "
    "never been opened; for one that has, it means the write is failing";
constexpr std::string_view kContentNote =
    "the ceiling counts distinct payload, not the sum of revision sizes (identical bytes are stored once); it does not "
    "bind page heads, which are never pruned, so a vault with enough pages exceeds it by design; it is enforced at "
    "each retention pass rather than continuously, so a burst between passes overshoots; and it is not the file's "
    "size on disk";

// Returns a copy, so it can be called on a temporary DoctorCheck. For an ok outcome the list is
// empty.
std::vector<std::string> findings_of(const DoctorCheck& check) { return check.outcome.lines; }

// Absence is the normal state before first use, so a missing store must give a note and an ok
// outcome, never a finding.
TEST(DoctorStoreChecks, ANeverOpenedVaultHasOnlyNotes) {
  Home home;
  const auto folder = home.folder("Notes");
  const auto history = check_history_store(home.data_root, kVault);
  EXPECT_EQ(history, (DoctorCheck{"history store", CheckOutcome::ok(),
                                  {"no history store yet. History starts when notes are first saved, so timelines are "
                                   "empty until then"}}));
  EXPECT_EQ(check_vault_presence_witness_report(home.data_root, kVault, folder),
            (DoctorCheck{"vault presence witness", CheckOutcome::ok(), {std::string(kNoFolderCheck)}}));
  EXPECT_EQ(check_account_store(home.data_root),
            (DoctorCheck{"account store", CheckOutcome::ok(), {"no account store yet: this machine has never signed in"}}));
  EXPECT_EQ(check_unreferenced_assets(folder), (DoctorCheck{"unreferenced assets", CheckOutcome::ok(), {}}));
  // Opening a missing SQLite file in a creating mode would leave a new one behind. Checking after
  // all four calls shows that none of them made even the directory.
  EXPECT_FALSE(fs::exists(home.data_root)) << "a read-only check created the data root";
}

TEST(DoctorStoreChecks, AnIdThatIsNotOneFolderNameIsNotReadByTheVaultChecks) {
  Home home;
  const auto folder = home.folder("Notes");
  const DoctorCheck history = check_history_store(home.data_root, "a/b");
  const DoctorCheck witness = check_vault_presence_witness_report(home.data_root, "a/b", folder);
  EXPECT_EQ(history, unusable_vault_id_finding("history store"));
  EXPECT_EQ(witness, unusable_vault_id_finding("vault presence witness"));
  // The finding itself is compared with the helper's above; this pins its size and opening words,
  // so a change inside the helper is noticed too.
  ASSERT_EQ(findings_of(history).size(), 1u);
  EXPECT_TRUE(findings_of(history)[0].starts_with("Tovel won't use this vault's id in config.toml"));
}

TEST(DoctorStoreChecks, UnreferencedAssetsAreFindings) {
  Home home;
  const auto folder = home.folder("Notes");
  write_file(folder / "assets" / "x.png", "twelve bytes");
  write_file(folder / "assets" / "used.png", "png");
  write_file(folder / "Plan.md", "# Plan\n\n![a picture](assets/used.png)\n");
  // Only x.png is listed, because Plan.md links used.png. The size in the message is the file's
  // length: the text written to it is 12 bytes long.
  EXPECT_EQ(findings_of(check_unreferenced_assets(folder)),
            std::vector<std::string>{"assets/x.png (12 bytes) is not referenced by any note on this device"});
  // An image link with empty alt text is still a reference, so adding this note clears the
  // finding.
  write_file(folder / "Other.md", "![](assets/x.png)\n");
  EXPECT_EQ(check_unreferenced_assets(folder).outcome, CheckOutcome::ok());
}

// A home with the path where kVault's history.db belongs. Nothing exists on disk until writer() or
// a test's write_file creates it, so a test decides whether the store is missing, blank, migrated
// or damaged.
struct HistoryStore {
  Home home;
  fs::path store = home.data_root / kVault / "history.db";
  // Creates the parent directory first, since SQLite creates a database file but not its folders.
  // Failures throw because a helper with a return value can't use ASSERT; the exception fails the
  // test. The caller owns the connection and should let it go out of scope before check().
  sqlite::Connection writer() {
    fs::create_directories(store.parent_path());
    auto conn = sqlite::Connection::open(store, sqlite::kOpenReadWriteCreate);
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
  }
  // Brings the store to the schema this version ships, V2, and closes it on return, so later
  // damage starts from a valid store.
  void migrated() {
    auto conn = writer();
    if (!run_migrations(conn, history::history_db_migrations())) throw std::runtime_error("migrations");
  }
  DoctorCheck check() { return check_history_store(home.data_root, kVault); }
};

TEST(DoctorStoreChecks, AnEmptyHistoryFileWillMigrateAndIsNotCounted) {
  HistoryStore h;
  write_file(h.store, "");
  // A file without recorded migrations reads as V0. Being older than V2 it is only due for
  // migration, so it is no finding, and the single note shows that pages and content weren't
  // counted: the tables to count don't exist yet.
  EXPECT_EQ(h.check(), (DoctorCheck{"history store", CheckOutcome::ok(),
                                    {"schema V0, which this version will migrate to V2 the next time it opens the "
                                     "store"}}));
}

TEST(DoctorStoreChecks, AHistoryStoreOfThisVersionIsCountedAndMeasured) {
  HistoryStore h;
  h.migrated();
  {
    auto conn = h.writer();
    // The cast stores the text as a blob, so its length is 12 bytes. No page or revision refers to
    // it, yet it counts towards content, which shows that the two totals are taken separately.
    ASSERT_TRUE(conn.exec("INSERT INTO history_content VALUES (X'01', CAST('twelve bytes' AS BLOB), 1)"));
  }
  // Measured after the writer has closed and before the check. The check reads only, so the size
  // it reports must be the same.
  const auto size = fs::file_size(h.store);
  const DoctorCheck check = h.check();
  EXPECT_EQ(check.outcome, CheckOutcome::ok());
  // 12 × 100 / 536870912 rounds down to 0, hence "0% used" although the store isn't empty.
  EXPECT_EQ(check.notes,
            (std::vector<std::string>{
                "0 page(s) (0 deleted), 0 revision(s)",
                "12 byte(s) of distinct revision content against a 536870912 byte ceiling (0% used); the file itself "
                "is " + std::to_string(size) + " byte(s)",
                std::string(kContentNote), "schema V2, matching this version"}));
}

TEST(DoctorStoreChecks, HistoryStoresThisVersionWouldNotOpenAreFindings) {
  struct Case {
    const char* name;
    const char* damage;
    std::string last_finding;
  };
  // Each statement breaks the migration ledger in a different way, and the wording tells the user
  // what happens next. A ledger that reads but doesn't match leaves the store untouched; a row
  // that can't be parsed, such as a date of 'soon', means the store will be set aside and
  // replaced.
  const Case cases[] = {
      {"ledger gone", "DROP TABLE schema_migrations",
       "the store has no migration history, so it isn't a Tovel history store, or its schema table is gone"},
      {"renamed migration", "UPDATE schema_migrations SET name = 'other' WHERE version = 1",
       "the store's recorded migrations don't match this version's, so this Tovel won't open it and leaves it "
       "untouched"},
      {"newer store", "INSERT INTO schema_migrations VALUES (3, 'later', '2030-01-01T00:00:00Z', '1')",
       "the store is at schema V3 and this version ships V2. Its recorded migrations don't match, so this Tovel won't "
       "open it and leaves it untouched"},
      {"bad ledger row", "UPDATE schema_migrations SET applied_on = 'soon' WHERE version = 1",
       "the store's recorded migrations can't be read. The next time this Tovel opens the store, it will set the "
       "store aside and start a fresh one, and the note history so far will be only in the set-aside copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so one case's damage doesn't carry over into the next.
    HistoryStore h;
    h.migrated();
    {
      auto conn = h.writer();
      ASSERT_TRUE(conn.exec(c.damage));
    }
    const DoctorCheck check = h.check();
    ASSERT_EQ(check.outcome.kind, CheckOutcome::Kind::Finding);
    // The schema verdict comes last, so only that line is compared; lines before it are not pinned
    // here.
    EXPECT_EQ(check.outcome.lines.back(), c.last_finding);
  }
}

TEST(DoctorStoreChecks, QuarantinedHistoryStoresAndHealthCausesAreReported) {
  HistoryStore h;
  // The higher number is written first and expected second below, so the listing must be sorted
  // rather than in creation order.
  write_file(h.store.parent_path() / "history.db.corrupt-200", "12345");
  write_file(h.store.parent_path() / "history.db.corrupt-100", "123");
  // Shares the store's name but lacks the ".corrupt-" part, so it must not be counted: the total
  // stays 5 + 3 = 8 bytes.
  write_file(h.store.parent_path() / "history.db-journal", "not set aside");
  history::HealthRecord record;
  // In each record the first value is the occurrence count, the third the time of the last one in
  // unix milliseconds, and the final flag says whether the cause is still active. An active cause
  // becomes a finding, an inactive one a note.
  record.causes["connection-poisoned"] = {3, 1, 1'700'000'000'000, true};
  record.causes["capture-too-large"] = {2, 1, 1'600'000'000'000, false};
  write_file(history::history_health_path(h.store), history::encode_history_health(record));
  const DoctorCheck check = h.check();
  // The order is fixed: the summary, one indented line for each set-aside file, then the active
  // cause. No history.db exists here, so set-aside copies are reported even without a current
  // store.
  EXPECT_EQ(check.outcome,
            CheckOutcome::finding({"2 damaged history store(s) set aside beside this vault's, 8 bytes in total. A fresh "
                                   "one was started, so the versions they held are only in those files",
                                   "  history.db.corrupt-100 (3 bytes)", "  history.db.corrupt-200 (5 bytes)",
                                   "connection-poisoned: 3 occurrence(s), last at unix ms 1700000000000 (development "
                                   "builds only; a release build stops instead) (ACTIVE)"}));
  ASSERT_FALSE(check.notes.empty());
  EXPECT_EQ(check.notes.front(), "capture-too-large: 2 occurrence(s), last at unix ms 1600000000000");
}

TEST(DoctorStoreChecks, TheContentShareOfTheCeiling) {
  EXPECT_EQ(ceiling_percent(268'435'456), 50u);
  // One byte under the ceiling is 99.99…% and must round down, so 100 appears only once the
  // ceiling is reached.
  EXPECT_EQ(ceiling_percent(536'870'911), 99u);
  EXPECT_EQ(ceiling_percent(0), 0u);
  // A hundred times this input no longer fits in 64 bits. The expected value is 2^35 − 1, the
  // largest quotient that a 64-bit number divided by the 2^29 byte ceiling can give.
  EXPECT_EQ(ceiling_percent(UINT64_MAX / 50), 34'359'738'367u);
}

// The witness records a folder's device and inode numbers. The check compares them with the folder
// found at the path now, which tells the real vault from a look-alike at the same path.
TEST(DoctorStoreChecks, ThePresenceWitnessAgainstTheFolder) {
  enum class Rec { Same, Other, Garbled };
  struct Case {
    const char* name;
    Rec rec;
    bool folder_kept;
    CheckOutcome expected;
  };
  const Case cases[] = {
      {"same folder", Rec::Same, true, CheckOutcome::ok()},
      {"other folder", Rec::Other, true,
       CheckOutcome::finding({"this folder isn't the one this vault was recorded at. A disconnected drive leaves an "
                              "empty folder behind, and writing there wouldn't be writing into your vault. Nothing "
                              "will be written until you reconnect the drive and confirm the vault in Tovel again"})},
      {"garbled record", Rec::Garbled, true,
       CheckOutcome::finding({"the witness record exists and could not be read, so this vault cannot be proven to be "
                              "itself; every writer fails closed until it can"})},
      {"folder deleted", Rec::Same, false,
       CheckOutcome::finding({"this vault's folder can't be read at all. It has been deleted, or the drive holding it "
                              "isn't connected"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const auto folder = home.folder("Notes");
    // Read while the folder still exists, because the last case deletes it before the check.
    const auto id = *is_existing_dir(folder);
    {
      auto conn = open_cache_db(home.data_root / kVault / "cache.db");
      ASSERT_TRUE(conn) << conn.error().message();
      if (c.rec == Rec::Garbled) {
        // Written with plain SQL, since record_vault_witness takes numbers and couldn't store text
        // like 'zz'. An unreadable record must be a finding and not pass for a missing one, which
        // gives only a note.
        ASSERT_TRUE(conn->exec("INSERT OR REPLACE INTO vault_witness VALUES (1, 'zz', 'zz', NULL, 0)"));
      } else {
        // The same device with the inode raised by one stands for another folder on the same disk,
        // so matching the device alone can't pass.
        ASSERT_TRUE(record_vault_witness(*conn, id.dev, c.rec == Rec::Same ? id.ino : id.ino + 1, std::nullopt));
      }
    }
    // The record is correct in this case, so the finding comes from the folder being gone, not
    // from a mismatch.
    if (!c.folder_kept) fs::remove_all(folder);
    const DoctorCheck check = check_vault_presence_witness_report(home.data_root, kVault, folder);
    EXPECT_EQ(check.outcome, c.expected);
    EXPECT_TRUE(check.notes.empty());
  }
}

TEST(DoctorStoreChecks, AnAccountStoreOfThisVersionReadsBackClean) {
  Home home;
  auto store = sync::AccountStore::open(home.data_root, std::make_shared<ExhaustionState>(), nullptr);
  ASSERT_TRUE(store);
  // Lets go of the store before the check opens the same file read-only.
  store.reset();
  EXPECT_EQ(check_account_store(home.data_root),
            (DoctorCheck{"account store", CheckOutcome::ok(),
                         {"the account store opens read-only and reads back clean", "schema V2, matching this version"}}));
}

TEST(DoctorStoreChecks, DamagedAndQuarantinedAccountStoresAreFindings) {
  Home home;
  write_file(home.data_root / "account.db.corrupt-3", "ccc");
  write_file(home.data_root / "account.db.corrupt-1", "a");
  write_file(home.data_root / "account.db.corrupt-2", "bb");
  const DoctorCheck quarantined = check_account_store(home.data_root);
  ASSERT_EQ(quarantined.outcome.kind, CheckOutcome::Kind::Finding);
  // One summary line and one for each of the three files. The note below shows that set-aside
  // copies don't count as a current store.
  EXPECT_EQ(quarantined.outcome.lines.size(), 4u);
  EXPECT_EQ(quarantined.notes, std::vector<std::string>{"no account store yet: this machine has never signed in"});

  // SQLite reads the file header at first use rather than on opening, so a page of 'x' opens
  // without complaint and fails at the first query. That is why the message says the store opens
  // but can't be read.
  write_file(home.data_root / "account.db", std::string(4096, 'x'));
  const DoctorCheck check = check_account_store(home.data_root);
  ASSERT_EQ(check.outcome.kind, CheckOutcome::Kind::Finding);
  const auto& lines = check.outcome.lines;
  // The four lines from before plus the new one, which comes last.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "3 damaged account store(s) set aside beside this machine's, 6 bytes in total. A fresh one was started, so "
            "the sign-in and unfinished password-change state they held is only in those files");
  EXPECT_EQ(lines[1], "  account.db.corrupt-1 (1 bytes)");
  EXPECT_EQ(lines[2], "  account.db.corrupt-2 (2 bytes)");
  EXPECT_EQ(lines[3], "  account.db.corrupt-3 (3 bytes)");
  // The text in the parentheses is the underlying error, so only the wording around it is pinned.
  EXPECT_TRUE(lines[4].starts_with("the account store opens but can't be read (")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("). It isn't a usable database, so Tovel would start with sync off for every vault on "
                                 "this machine"))
      << lines[4];
}

}  // namespace
}  // namespace tovel::doctor
