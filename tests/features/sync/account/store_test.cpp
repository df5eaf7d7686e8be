// Opening "account.db": first launch, quarantine of a damaged file, the degraded launch that leaves
// an unusable file alone, migrations from version 1, and the device actor id.
#include "features/sync/account/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "features/sync/account/records.hpp"
#include "features/sync/account/schema.hpp"
#include "kernel/store/migrations.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "features/sync/db/fault_vfs.hpp"

namespace tovel::sync::test {
namespace {

namespace fs = std::filesystem;
using tovel::testing::FaultAction;
using tovel::testing::FaultVfs;

// The top bit is set, so this id does not fit a signed 64-bit integer: cast to one it becomes
// -9223372036854775807. It equals the first id that AccountFixture's scripted random source hands
// out, so a store's first draw yields it.
constexpr std::uint64_t kBigActor = 0x8000'0000'0000'0001ull;
constexpr std::string_view kUnavailable = "io error: account DB unavailable this session (degraded launch)";

// Returns the permission bits with the file type masked off. A path that cannot be read gives 0,
// so a missing file fails a comparison with 0600 or 0700 instead of passing unnoticed.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Matches on the name's prefix because the suffix depends on the clock. The order of the result is
// whatever the directory iteration gives, so callers check the size before they index it.
std::vector<fs::path> set_aside(const fs::path& data_root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(data_root)) {
    if (entry.path().filename().string().starts_with("account.db.corrupt-")) out.push_back(entry.path());
  }
  return out;
}

TEST(AccountStoreOpen, FirstLaunchMakesAPrivateMigratedStoreAndMintsTheActorOnce) {
  AccountFixture f;
  auto store = f.open();
  ASSERT_FALSE(store->degraded());
  EXPECT_EQ(mode_of(f.data_root), 0700u);
  EXPECT_EQ(mode_of(f.file), 0600u);
  // This count proves that both expected rows are there, and the next one that there is no third.
  // Either check alone would let a missing or an extra migration through.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM schema_migrations WHERE (version, name) IN "
                    "(VALUES (1, 'account'), (2, 'history_seq_floor'))"),
            2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM schema_migrations"), 2);
  // Opening alone writes no account row; the row appears with the first request for the actor id.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account"), 0);

  // An id above 2^63 is stored with the same bits and read back unchanged, then and after a restart.
  auto first = store->device_actor_id();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, kBigActor);
  // SQLite integers are signed, so the column holds the negative number with the same 64 bits, and
  // the expected value needs the same cast.
  EXPECT_EQ(f.count("SELECT device_actor_id FROM account WHERE id = 0"), static_cast<std::int64_t>(kBigActor));
  EXPECT_EQ(*store->device_actor_id(), kBigActor);
  // The first store is let go before the second opens. The scripted source would answer 42 next,
  // so getting kBigActor back proves that the id was read from the row and not drawn again.
  store.reset();
  store = f.open();
  EXPECT_EQ(*store->device_actor_id(), kBigActor);

  // The history seq floor is per actor and only ever rises.
  EXPECT_EQ(*draw_history_seq_floor(*store, kBigActor), 1);
  EXPECT_EQ(*draw_history_seq_floor(*store, kBigActor), 2);
  EXPECT_EQ(*draw_history_seq_floor(*store, 5), 1);
  // A range takes its seqs at once; the next draw goes on after it.
  EXPECT_EQ(*draw_history_seq_range(*store, kBigActor, 40), 3);
  // The range of 40 began at 3 and took 3 to 42, which leaves 43 as the next seq.
  EXPECT_EQ(*draw_history_seq_floor(*store, kBigActor), 43);
  // For an actor without a floor a range starts at 1: three seqs take 1 to 3, and the next draw
  // gives 4.
  EXPECT_EQ(*draw_history_seq_range(*store, 9, 3), 1);
  EXPECT_EQ(*draw_history_seq_floor(*store, 9), 4);
  // An empty range is an error, not a draw that returns the current floor.
  EXPECT_FALSE(draw_history_seq_range(*store, 9, 0));
}

TEST(AccountStoreOpen, AFailingRandomSourceIsAnErrorAndStoresNothing) {
  AccountFixture f;
  AccountStoreOptions options;
  // With no ids to give, the very first draw fails. The options hold a plain pointer to this
  // object, so it is declared before the store and outlives it.
  ScriptedRandom empty{{}};
  options.random = &empty;
  auto store = AccountStore::open(f.data_root, f.exhaustion, nullptr, options);
  auto id = store->device_actor_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "io error: random source exhausted");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account"), 0);
}

enum class Damage { RandomBytes, FailedQuickCheck };

class DamagedAccountStore : public ::testing::TestWithParam<Damage> {};

// Both kinds of damage must end alike: the old bytes kept under a new name, a private fresh file
// in their place, and an actor id that the damaged store did not hand out.
TEST_P(DamagedAccountStore, IsSetAsideAndAFreshStoreMintsANewActor) {
  AccountFixture f;
  if (GetParam() == Damage::RandomBytes) {
    fs::create_directories(f.data_root);
    std::string noise(8192, '\0');
    // A fixed formula keeps the bytes the same on each run. The first byte is 7, so the file does
    // not start with SQLite's header text.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 251);
    testing::spit(f.file, noise);
  } else {
    {
      // The inner scope closes the store before the file is changed behind it. Asking for the id
      // here uses up the first scripted id, which the last check of this test relies on.
      auto store = f.open();
      ASSERT_TRUE(store->device_actor_id());
    }
    // Enough rows for the table's root page to be an interior page, whose header is then broken.
    f.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
           "INSERT INTO pending_transition (local_vault_id, kind, payload) SELECT 'v' || i, 'k', zeroblob(200) FROM n");
    const auto root_page = f.count("SELECT rootpage FROM sqlite_master WHERE name = 'pending_transition'");
    std::string bytes = testing::slurp(f.file);
    // SQLite numbers pages from 1, so with 4096-byte pages a root page of 5 starts at byte 16384.
    const std::size_t at = static_cast<std::size_t>(root_page - 1) * 4096;
    ASSERT_LT(at + 8, bytes.size());
    // The first byte of a b-tree page names its kind, and 0xff is no valid kind. Page 1 with the
    // database header stays intact, so the file still looks like a database until this page is
    // checked.
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = '\xff';
    testing::spit(f.file, bytes);
  }
  const std::string before = testing::slurp(f.file);

  testing::LogCapture logs;
  auto store = f.open();
  ASSERT_FALSE(store->degraded());
  EXPECT_EQ(logs.count("account DB corrupt; quarantining and rebuilding"), 1u) << logs.text();
  const auto aside = set_aside(f.data_root);
  ASSERT_EQ(aside.size(), 1u);
  // The suffix is the fixture's fake clock in whole seconds, which is why the exact name can be
  // expected.
  EXPECT_EQ(aside[0].filename(), "account.db.corrupt-1700000000");
  EXPECT_TRUE(testing::slurp(aside[0]) == before) << "the quarantined file keeps the damaged bytes";
  EXPECT_EQ(mode_of(f.file), 0600u);
  // The first actor was drawn by the damaged store (or never); the fresh store draws the next.
  auto id = store->device_actor_id();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, GetParam() == Damage::RandomBytes ? kBigActor : 42u);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedAccountStore, ::testing::Values(Damage::RandomBytes, Damage::FailedQuickCheck));

struct Untouched {
  // Names the test instance and also picks out the full-disk case, the one that expects the
  // exhaustion flag, so renaming that case changes what is checked.
  std::string name;
  std::function<void(AccountFixture&)> prepare;
  std::string_view logged;
  // The runner adds its empty ledger before it finds the tables in the way; nothing else changes.
  bool untouched = true;
};

class UnusableAccountStore : public ::testing::TestWithParam<Untouched> {};

// Damage that is not confirmed must not cost the user the file: no quarantine and no rebuild, but
// a store object that answers each operation tried here with the same error.
TEST_P(UnusableAccountStore, IsLeftByteIdenticalAndTheLaunchIsDegraded) {
  AccountFixture f;
  GetParam().prepare(f);
  const std::string before = testing::slurp(f.file);
  // An empty baseline would mean that the preparation made no file, and the byte comparison below
  // would then prove nothing.
  ASSERT_FALSE(before.empty());

  testing::LogCapture logs;
  auto store = f.open();
  // Removes the fault as soon as the open has met it, so the checks below and the next case run
  // without it.
  FaultVfs::reset();
  EXPECT_TRUE(store->degraded());
  EXPECT_EQ(f.exhaustion->data_root_full(), GetParam().name == "FullDiskWhileOpening");
  if (GetParam().untouched) {
    EXPECT_TRUE(testing::slurp(f.file) == before) << "the file is left byte for byte";
  }
  EXPECT_TRUE(set_aside(f.data_root).empty());
  EXPECT_EQ(logs.count(GetParam().logged), 1u) << logs.text();
  EXPECT_EQ(logs.count("account DB unavailable this session (degraded launch); sync disabled for this session"), 1u)
      << logs.text();
  // Every operation fails with the one message.
  auto id = store->device_actor_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), kUnavailable);
  auto email = account_email(*store);
  ASSERT_FALSE(email);
  EXPECT_EQ(email.error().message(), kUnavailable);
  auto purge = purge_account(*store, "a@b.c");
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error().message(), kUnavailable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableAccountStore,
    ::testing::Values(
        Untouched{"AlteredChecksum",
                  [](AccountFixture& f) {
                    // Makes a fully migrated store and closes it at once, so that the altered
                    // checksum is the one thing wrong with the file.
                    f.open().reset();
                    f.exec("UPDATE schema_migrations SET checksum = '1' WHERE version = 1");
                  },
                  "account DB unusable (not confirmed corruption); leaving it untouched"},
        Untouched{"TablesWithoutLedger",
                  [](AccountFixture& f) { f.exec(migrate_account_db()[0].sql); },
                  "account DB unusable (not confirmed corruption); leaving it untouched", false},
        Untouched{"FullDiskWhileOpening",
                  [](AccountFixture& f) {
                    // A version-1 store: bringing it to version 2 is the open's first write.
                    auto conn = f.raw();
                    // The fault is armed after this migration has succeeded; armed earlier, it
                    // would hit the preparation instead of the open under test.
                    if (!run_migrations(conn, migrate_account_db().first(1))) throw std::runtime_error("v1");
                    FaultVfs::install();
                    FaultVfs::arm(FaultAction::DiskFull, 1);
                  },
                  "account DB out of space; leaving it untouched"}),
    [](const auto& info) { return info.param.name; });

TEST(AccountStoreOpen, AVersionOneStoreGainsOnlyTheHistorySeqFloor) {
  AccountFixture f;
  {
    auto conn = f.raw();
    ASSERT_TRUE(run_migrations(conn, migrate_account_db().first(1)));
    ASSERT_TRUE(conn.exec("INSERT INTO account (id, device_actor_id, email) VALUES (0, 7, 'a@b.c')"));
  }
  // Taken before the open, so that the comparison with one more table also catches a migration
  // that adds something else.
  const auto schema_v1 = f.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
  auto store = f.open();
  ASSERT_FALSE(store->degraded());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), schema_v1 + 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_seq_floor'"), 1);
  EXPECT_EQ(f.count("SELECT MAX(version) FROM schema_migrations"), 2);
  // The id 7 comes from the row inserted by hand. A store that drew a new id would answer
  // kBigActor, so this shows that the migration kept the row.
  EXPECT_EQ(*store->device_actor_id(), 7u);
  EXPECT_EQ(**account_email(*store), "a@b.c");
}

}  // namespace
}  // namespace tovel::sync::test
