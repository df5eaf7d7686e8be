// How a store's migration ledger stands against the migrations a build knows, and the folder
// primitives of a transfer.
#include <gtest/gtest.h>

#include <unistd.h>

#include "features/sync/transfer/preflight/preflight.hpp"
#include "features/sync/transfer/schema.hpp"
#include "features/sync/transfer/stores.hpp"
#include "kernel/store/migrations.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

// These migrations are never run here; their version, name and checksum are what the ledger rows
// are made from and judged against.
const Migration kFirst{1, "first", "CREATE TABLE a (x INTEGER)"};
const Migration kSecond{2, "second", "CREATE TABLE b (x INTEGER)"};
const Migration kThird{3, "third", "CREATE TABLE c (x INTEGER)"};

// Builds the INSERT for one applied migration. An empty checksum means the real one is computed
// from the migration; passing "12345" gives a row whose version and name match but whose checksum
// does not. The name is put between quotes unescaped, so it must not contain one.
std::string ledger_row(const Migration& m, std::string_view checksum = {}) {
  return "INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", '" + std::string(m.name) +
         "', '2026-01-01T00:00:00Z', '" +
         (checksum.empty() ? std::to_string(migration_checksum(m)) : std::string(checksum)) + "');";
}

TEST(ClassifyStoreSchema, ALedgerIsJudgedAgainstTheKnownMigrations) {
  const std::string ledger =
      "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_on TEXT NOT NULL, "
      "checksum TEXT NOT NULL);";
  struct Case {
    std::string name;
    std::string sql;
    SchemaStanding expected;
  };
  using K = SchemaStanding::Kind;
  // The number beside each kind is the highest version the ledger records, not the last one that
  // matched: rows 1 and 3 without 2 give Divergent with 3, and an unknown fourth gives Divergent
  // with 4. An empty store and an empty ledger both count as Earlier at 0, since no migration has
  // been applied, while tables with no ledger are a kind of their own. A ledger with an unreadable
  // row is LedgerInvalid and reports 0, even though the row names version 1.
  const std::vector<Case> cases = {
      {"an empty store", "", {K::Earlier, 0}},
      {"tables without a ledger", "CREATE TABLE notes (x);", {K::Unledgered, 0}},
      {"a ledger alone", ledger, {K::Earlier, 0}},
      {"every migration", ledger + ledger_row(kFirst) + ledger_row(kSecond) + ledger_row(kThird), {K::Current, 3}},
      {"the first two", ledger + ledger_row(kFirst) + ledger_row(kSecond), {K::Earlier, 2}},
      {"a gap below the highest", ledger + ledger_row(kFirst) + ledger_row(kThird), {K::Divergent, 3}},
      {"an unknown migration",
       ledger + ledger_row(kFirst) + ledger_row(kSecond) + ledger_row(kThird) +
           ledger_row(Migration{4, "fourth", "x"}),
       {K::Divergent, 4}},
      {"a known version under another name", ledger + ledger_row(Migration{1, "renamed", kFirst.sql}), {K::Divergent, 1}},
      {"a changed checksum", ledger + ledger_row(kFirst, "12345"), {K::Divergent, 1}},
      {"a ledger row that is not one",
       ledger + "INSERT INTO schema_migrations VALUES (1, 'first', 'yesterday', '1');",
       {K::LedgerInvalid, 0}},
  };
  const Migration known[] = {kFirst, kSecond, kThird};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new in-memory store for each case keeps one case's tables out of the next.
    auto conn = sqlite::Connection::open(":memory:", sqlite::kOpenReadWriteCreate).value();
    if (!c.sql.empty()) {
      ASSERT_TRUE(conn.exec(c.sql));
    }
    auto standing = classify_store_schema(conn, "test.db", known);
    // Even a divergent or invalid ledger is a successful answer with a kind; an error here would
    // mean the store could not be classified at all.
    ASSERT_TRUE(standing) << standing.error().message();
    EXPECT_EQ(standing->kind, c.expected.kind) << schema_standing_name(standing->kind);
    EXPECT_EQ(standing->highest, c.expected.highest);
  }
}

TEST(TransferFolders, AMoveNeverReplacesItsTarget) {
  testing::TempDir dir("tovel-transfer-move");
  fs::create_directories(dir.path() / "from/inner");
  testing::spit(dir.path() / "from/inner/a.md", "a");
  fs::create_directories(dir.path() / "taken");
  testing::spit(dir.path() / "taken/keep.md", "keep");

  auto refused = move_folder_no_replace(dir.path() / "from", dir.path() / "taken");
  ASSERT_FALSE(refused);
  // Callers can tell a taken target from other failures by the AlreadyExists kind of the I/O
  // error.
  EXPECT_EQ(refused.error().find_io_error()->kind, IoErrorKind::AlreadyExists) << refused.error().message();
  EXPECT_EQ(testing::slurp(dir.path() / "taken/keep.md"), "keep");
  EXPECT_EQ(testing::slurp(dir.path() / "from/inner/a.md"), "a");

  // Moves the same source again, to a free name, which also shows that the refusal left it whole.
  ASSERT_TRUE(move_folder_no_replace(dir.path() / "from", dir.path() / "moved"));
  EXPECT_EQ(testing::slurp(dir.path() / "moved/inner/a.md"), "a");
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
}

// A plain string prefix test would accept /a/bc as inside /a/b. A folder counts as within itself,
// a trailing slash on the outer path changes nothing, and a parent is not within its child.
TEST(TransferFolders, ContainmentIsComponentWise) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a/b/c", "/a/b", true}, Case{"/a/bc", "/a/b", false},
                        Case{"/a", "/a/b", false}, Case{"/a/b/c", "/a/b/", true}, Case{"/x/b", "/a/b", false}}) {
    EXPECT_EQ(path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}

TEST(TransferFolders, StagingIsMadeBesideTheDestinationWithItsMarker) {
  testing::TempDir dir("tovel-transfer-stage");
  SeededRandom random(7);
  // Neither new nor new/parent exists yet, so staging has to create the missing parents before it
  // can make its own folder there.
  auto staged = stage_transfer_folder(dir.path() / "new/parent/Package", kExportStagingPrefix, random);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->parent_path(), dir.path() / "new/parent");
  const std::string name = staged->filename().string();
  EXPECT_TRUE(name.starts_with(".tovel-export-"));
  // The prefix has 14 characters and the random ending 6, so the name is 20 long.
  EXPECT_EQ(name.size(), std::string(".tovel-export-").size() + 6);
  EXPECT_EQ(testing::slurp(*staged / ".tovel-staging"), kStagingMarkerText);
  // Pins the marker's length, so an edit to its text is noticed here.
  EXPECT_EQ(kStagingMarkerText.size(), 33u);

  // A bare name has no parent folder to stage beside, and is refused as an invalid path.
  auto no_parent = stage_transfer_folder("Package", kExportStagingPrefix, random);
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().is(AppError::Variant::InvalidPath));
}

TEST(TransferFolders, AStoreCopyIsPrivateAndNeverReplacesAStore) {
  testing::TempDir dir("tovel-transfer-store");
  testing::spit(dir.path() / "source.db", "store bytes");
  // The source is readable by everyone, so the 0600 expected on the copy cannot simply have been
  // carried over from it.
  fs::permissions(dir.path() / "source.db", fs::perms(0644));
  // The data folder and the one below it do not exist yet; the copy makes them, and the folder
  // holding the store must end up 0700.
  const auto target = dir.path() / "data/0123456789abcdef/sync.db";
  SeededRandom random(3);
  ASSERT_TRUE(copy_store_into_place(dir.path() / "source.db", target, random));
  EXPECT_EQ(testing::slurp(target), "store bytes");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all, fs::perms(0700));

  testing::spit(dir.path() / "other.db", "other bytes");
  // The second source has other bytes, so a replaced store would show in the comparison below.
  auto again = copy_store_into_place(dir.path() / "other.db", target, random);
  ASSERT_FALSE(again);
  EXPECT_EQ(testing::slurp(target), "store bytes");
  // The copy that was not put in place is gone again.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tovel::sync
