/*
 * Covers the identity kept in a vault's sync_identity row: vault id, wrapped key, root and the
 * enabled flag. Values are written through the SyncDb handle, or as raw SQL where the writers
 * would not produce the row, and then read back through the summary, the root read and the two
 * vault id reads. The tests also pin which calls create the store, which lock the private vault id
 * read stays clear of, and that a read-only handle changes nothing. Most tests need a store first
 * and get one from a write or from wrapped_dek.
 */
#include <gtest/gtest.h>

#include "features/sync/db/damage.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::IdentityRoot;
using sync::IdentitySummary;
using sync::VaultId;

VaultId vault_id(std::uint8_t fill) {
  VaultId id{};
  id.fill(fill);
  return id;
}

// Everything except kit_wrap is fixed, so comparing a root that was read back with sample_root(x)
// checks all its fields at once.
IdentityRoot sample_root(std::optional<Bytes> kit_wrap) {
  IdentityRoot root;
  root.root.fill(0x77);
  root.wrapped_root = Bytes{1, 2, 3};
  root.kit_wrap = std::move(kit_wrap);
  root.epoch = 5;
  return root;
}

// The two identity reads must run before wrapped_dek, which creates the store even though it finds
// no key. Swapped round, the check that the state directory is absent would fail.
TEST_F(SyncDbTest, WithoutAStoreTheIdentityReadsAnswerNoneAndCreateNothing) {
  auto id = sync::read_sync_vault_id(db_, vault_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->has_value());
  auto summary = db_.identity_summary(vault_);
  ASSERT_TRUE(summary);
  EXPECT_FALSE(summary->has_value());
  EXPECT_FALSE(std::filesystem::exists(state_dir()));

  auto dek = db_.wrapped_dek(vault_);
  ASSERT_TRUE(dek) << dek.error().message();
  EXPECT_FALSE(dek->has_value());
  EXPECT_TRUE(std::filesystem::exists(store_path()));
}

TEST_F(SyncDbTest, TheSummaryFollowsTheStoredKey) {
  // Called only to create the store. An existing store with no key gives a summary with empty
  // fields and enabled false, whereas a vault without a store gives no summary at all.
  ASSERT_TRUE(db_.wrapped_dek(vault_));
  auto fresh = db_.identity_summary(vault_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (IdentitySummary{std::nullopt, std::nullopt, false}));

  // Storing a key is enough to make the summary report sync as enabled, but it brings no root with
  // it.
  ASSERT_TRUE(db_.store_wrapped_dek(vault_, Bytes{9, 9}));
  auto keyed = db_.identity_summary(vault_);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, (IdentitySummary{std::nullopt, Bytes{9, 9}, true}));
  auto root = db_.read_vault_root(vault_);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->has_value());
}

TEST_F(SyncDbTest, AWholeIdentityWriteTurnsSyncBackOn) {
  ASSERT_TRUE(db_.write_identity(vault_, vault_id(1), Bytes{4}, sample_root(Bytes{8})));
  ASSERT_TRUE(db_.set_sync_enabled(vault_, false));
  auto off = db_.identity_summary(vault_);
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->enabled);
  EXPECT_EQ((*off)->vault_id, vault_id(1));  // disabling keeps everything else

  // The second write replaces the whole identity: the kit wrap from the first write, Bytes{8},
  // must be gone, not left beside the new root, and the flag turned off above is on again.
  ASSERT_TRUE(db_.write_identity(vault_, vault_id(2), Bytes{5}, sample_root(std::nullopt)));
  auto on = db_.identity_summary(vault_);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (IdentitySummary{vault_id(2), Bytes{5}, true}));
  auto root = db_.read_vault_root(vault_);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, sample_root(std::nullopt));
  auto stored = db_.stored_vault_id(vault_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, vault_id(2));
  // The same id is read through both paths, the handle's own method and the free function, so that
  // the two cannot drift apart.
  auto private_read = sync::read_sync_vault_id(db_, vault_);
  ASSERT_TRUE(private_read);
  EXPECT_EQ(*private_read, vault_id(2));
}

TEST_F(SyncDbTest, ARootWriteKeepsTheGenerationAndStoresNoKitWrapAsNull) {
  // No row exists yet, so the root write has to create one. The vault id stays null and enabled
  // takes the value 1.
  ASSERT_TRUE(db_.write_identity_root(vault_, sample_root(std::nullopt)));
  {
    // A raw connection looks at the columns themselves, because a null kit wrap and an empty blob
    // are different things in the table. The block closes it before the handle writes again.
    auto conn = open_raw(store_path());
    auto row = conn.prepare("SELECT kit_wrap IS NULL, vault_id IS NULL, enabled, key_source FROM sync_identity");
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->step().value_or(false));
    EXPECT_EQ(row->column_int(0), 1);
    EXPECT_EQ(row->column_int(1), 1);
    EXPECT_EQ(row->column_int(2), 1);
    EXPECT_EQ(row->column_text(3), "derived");
  }
  auto root = db_.read_vault_root(vault_);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(root->has_value());
  EXPECT_FALSE((*root)->kit_wrap.has_value());

  // The key is stored between two root writes. The second one must replace the root and its kit
  // wrap while leaving the wrapped key Bytes{6} in the row.
  ASSERT_TRUE(db_.store_wrapped_dek(vault_, Bytes{6}));
  ASSERT_TRUE(db_.write_identity_root(vault_, sample_root(Bytes{7})));
  auto summary = db_.identity_summary(vault_);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)->wrapped_dek, Bytes{6});
  auto replaced = db_.read_vault_root(vault_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, sample_root(Bytes{7}));
}

TEST_F(SyncDbTest, SetSyncEnabledWithoutARowLeavesNoRow) {
  // Succeeds with nothing to change: the call creates the store but inserts no row, so enabling
  // sync cannot make up an identity.
  ASSERT_TRUE(db_.set_sync_enabled(vault_, true));
  auto conn = open_raw(store_path());
  EXPECT_EQ(count_rows(conn, "sync_identity"), 0);
}

// A bad column fails only the readers that use it. A short root leaves the vault id and summary
// readable, and a short vault id fails both id reads and the summary but not the root read.
TEST_F(SyncDbTest, MalformedIdentityRowsAreRefusedByTheirReaders) {
  ASSERT_TRUE(db_.wrapped_dek(vault_));
  struct Case {
    const char* name;
    const char* row;
    std::string root_error;  // empty: no root
    std::string vault_id_error;
  };
  // The first row holds a 16-byte root without its wrapped form, which reads as no root rather
  // than as an error. The other two hold blobs of the wrong length, 1 byte for the root and 15 for
  // the vault id.
  const Case cases[] = {
      {"root without wrapped root",
       "INSERT INTO sync_identity (id, root, key_source, epoch) VALUES (0, x'00000000000000000000000000000001', "
       "'derived', 1)",
       "", ""},
      {"short root",
       "INSERT INTO sync_identity (id, root, wrapped_root, key_source, epoch) VALUES (0, x'01', x'02', 'derived', 1)",
       "io error: sync_identity.root is not 16 bytes", ""},
      {"short vault id",
       "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, x'000102030405060708090a0b0c0d0e', 'derived')",
       "", "io error: sync_identity.vault_id is not 16 bytes"},
  };
  for (const Case& c : cases) {
    // All the cases insert id 0, so the previous row has to go first.
    exec_on(db_, vault_, "DELETE FROM sync_identity");
    exec_on(db_, vault_, c.row);
    auto root = db_.read_vault_root(vault_);
    if (c.root_error.empty()) {
      ASSERT_TRUE(root) << c.name << ": " << root.error().message();
      EXPECT_FALSE(root->has_value()) << c.name;
    } else {
      ASSERT_FALSE(root) << c.name;
      EXPECT_EQ(root.error().message(), c.root_error) << c.name;
    }
    auto id = db_.stored_vault_id(vault_);
    auto private_id = sync::read_sync_vault_id(db_, vault_);
    auto summary = db_.identity_summary(vault_);
    if (c.vault_id_error.empty()) {
      EXPECT_TRUE(id && private_id && summary) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message(), c.vault_id_error);
      ASSERT_FALSE(private_id) << c.name;
      EXPECT_EQ(private_id.error().message(), c.vault_id_error);
      ASSERT_FALSE(summary) << c.name;
      EXPECT_EQ(summary.error().message(), c.vault_id_error);
    }
  }
}

// One row breaks three rules at once: no epoch, a 1-byte root and an unknown key source. Each
// update repairs the fault just reported, so the next error shows which check runs after it.
TEST_F(SyncDbTest, TheRootChecksRunInOrder) {
  ASSERT_TRUE(db_.wrapped_dek(vault_));
  // The schema keeps a root from standing without its epoch, so the store is made to hold one
  // the way a damaged or foreign file could: with the checks off.
  exec_on(db_, vault_,
          "PRAGMA ignore_check_constraints = 1;"
          "INSERT INTO sync_identity (id, root, wrapped_root, key_source) VALUES (0, x'01', x'02', 'other');"
          "PRAGMA ignore_check_constraints = 0");
  auto no_epoch = db_.read_vault_root(vault_);
  ASSERT_FALSE(no_epoch);
  EXPECT_EQ(no_epoch.error().message(), "io error: sync_identity holds a root with no epoch");

  exec_on(db_, vault_, "PRAGMA ignore_check_constraints = 1; UPDATE sync_identity SET epoch = 3;"
                       "PRAGMA ignore_check_constraints = 0");
  auto short_root = db_.read_vault_root(vault_);
  ASSERT_FALSE(short_root);
  EXPECT_EQ(short_root.error().message(), "io error: sync_identity.root is not 16 bytes");

  // The root now has 16 bytes and the epoch is 3, which leaves the key source as the only thing to
  // refuse.
  exec_on(db_, vault_, "PRAGMA ignore_check_constraints = 1; UPDATE sync_identity SET root = zeroblob(16);"
                       "PRAGMA ignore_check_constraints = 0");
  auto unknown = db_.read_vault_root(vault_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "io error: unknown key source \"other\"");
}

TEST_F(SyncDbTest, ThePrivateVaultIdReadTakesOnlyTheGate) {
  ASSERT_TRUE(db_.write_identity(vault_, vault_id(4), Bytes{1}, sample_root(std::nullopt)));
  // Run while this thread holds the sync-db lock: a read that took it too would never return.
  std::optional<VaultId> seen;
  auto r = db_.run(vault_, SyncDb::Access::Read, [&](sqlite::Connection&) -> Result<void> {
    auto id = sync::read_sync_vault_id(db_, vault_);
    if (!id) return std::unexpected(id.error());
    // The callback can return only success or an error, so the id leaves through seen, which stays
    // empty if the callback never gets this far.
    seen = *id;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, vault_id(4));
}

TEST_F(SyncDbTest, AReadOnlyHandleReadsTheIdentityWithoutChangingTheStore) {
  ASSERT_TRUE(db_.write_identity(vault_, vault_id(3), Bytes{1}, sample_root(std::nullopt)));
  // A second handle over the same root, opened read-only while db_ is still in use.
  SyncDb read_only(root_.path(), exhaustion_, true);
  auto id = sync::read_sync_vault_id(read_only, vault_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, vault_id(3));
  auto refused = read_only.set_sync_enabled(vault_, false);
  ASSERT_FALSE(refused);
  // Read through the writable handle, to show that the refused call left the stored flag as it
  // was.
  auto summary = db_.identity_summary(vault_);
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)->enabled);
}

}  // namespace
}  // namespace tovel::sync_testing
