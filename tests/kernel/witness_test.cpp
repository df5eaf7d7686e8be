/*
 * Tests how a vault folder is recognised by a recorded device and inode pair, the witness, so that
 * writes do not land in a different folder at the same path. The pair is stored as hex text in the
 * vault's cache database and compared with the folder found on disk, which gives a presence
 * verdict. Further tests cover the refusal made from a verdict, the recording of the witness at
 * activation, and the counter of failed attempts.
 */
#include "kernel/store/witness.hpp"

#include <gtest/gtest.h>

#include "kernel/store/cache_db.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using store_testing::TempDir;

constexpr std::string_view kVault = "0123456789abcdef";

TEST(Witness, NumbersAreStoredAsSixteenHexDigits) {
  EXPECT_EQ(witness_hex(2049), "0000000000000801");
  EXPECT_EQ(witness_hex(131), "0000000000000083");
  // Parsing is looser than writing: a plus sign, fewer than sixteen digits and upper case are
  // accepted.
  EXPECT_EQ(parse_witness_hex("+0801"), 2049u);
  EXPECT_EQ(parse_witness_hex("00000000000000AB"), 171u);
  // The last value has seventeen digits and is 2 to the power 64, one more than 64 bits can hold.
  for (std::string_view bad : {"", "+", "zz", "-1", "0x10", "1 ", "10000000000000000"}) {
    EXPECT_FALSE(parse_witness_hex(bad)) << bad;
  }
}

// A data directory and a vault folder for one case, kept in separate temporary directories so that
// removing the vault leaves its record in place.
struct Verdicts {
  TempDir data;
  TempDir vaults;
  fs::path root = vaults.path() / "vault";
  // Takes text, not numbers, so that a test can store a value that does not parse. It returns void
  // because the ASSERT macros need that; a failure in here does not by itself stop the calling
  // test.
  void record(std::string dev, std::string ino) {
    auto conn = open_cache_db(data.path() / kVault / "cache.db");
    ASSERT_TRUE(conn);
    // The witness lives in the single row with id 1, so a second record replaces the first.
    auto stmt = conn->prepare("INSERT OR REPLACE INTO vault_witness VALUES (1, ?1, ?2, NULL, 0)");
    ASSERT_TRUE(stmt->bind(1, std::string_view(dev)) && stmt->bind(2, std::string_view(ino)) && stmt->run());
  }
};

// The two checks differ in one case: with nothing recorded and no folder, by_id says Absent while
// allowing_new says Confirmed. Once there is a record, a missing folder is Absent for both, even
// if the record is garbled.
TEST(Witness, VerdictsByFolderAndRecord) {
  enum class Rec { None, Same, Other, Garbled };
  struct Case {
    const char* name;
    Rec rec;
    bool folder;
    VaultPresence by_id;
    VaultPresence allowing_new;
  };
  const Case cases[] = {
      {"nothing recorded, folder", Rec::None, true, VaultPresence::Confirmed, VaultPresence::Confirmed},
      {"nothing recorded, no folder", Rec::None, false, VaultPresence::Absent, VaultPresence::Confirmed},
      {"same folder", Rec::Same, true, VaultPresence::Confirmed, VaultPresence::Confirmed},
      {"other folder", Rec::Other, true, VaultPresence::Mismatched, VaultPresence::Mismatched},
      {"recorded, no folder", Rec::Same, false, VaultPresence::Absent, VaultPresence::Absent},
      {"garbled", Rec::Garbled, true, VaultPresence::Unreadable, VaultPresence::Unreadable},
      {"garbled, no folder", Rec::Garbled, false, VaultPresence::Absent, VaultPresence::Absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdicts v;
    fs::create_directories(v.root);
    // The identity has to be read while the folder exists; it is removed further down, after the
    // record is made.
    const auto id = *is_existing_dir(v.root);
    if (c.rec == Rec::Same) v.record(witness_hex(id.dev), witness_hex(id.ino));
    // Same device but the next inode number, so one differing half is enough for Mismatched.
    if (c.rec == Rec::Other) v.record(witness_hex(id.dev), witness_hex(id.ino + 1));
    if (c.rec == Rec::Garbled) v.record("zz", witness_hex(id.ino));
    if (!c.folder) fs::remove_all(v.root);
    EXPECT_EQ(check_vault_presence_by_id(v.data.path(), kVault, v.root), c.by_id);
    EXPECT_EQ(check_vault_presence_allowing_new(v.data.path(), kVault, v.root), c.allowing_new);
    // The variant on an open connection must agree with by_id. It is asked where record() has
    // already set up the database.
    if (c.rec != Rec::None) {
      auto conn = open_cache_db(v.data.path() / kVault / "cache.db");
      EXPECT_EQ(*check_vault_presence(*conn, v.root), c.by_id);
    }
  }
}

TEST(Witness, LinksAreFollowedAndFilesAreNotFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  store_testing::write_file(dir.path() / "file", "x");
  // A link and its target must give the same device and inode, so a vault reached through a link
  // matches its record.
  EXPECT_EQ(is_existing_dir(dir.path() / "link"), is_existing_dir(dir.path() / "real"));
  EXPECT_FALSE(is_existing_dir(dir.path() / "file"));
  EXPECT_EQ(check_vault_presence_by_id(dir.path(), kVault, dir.path() / "file"), VaultPresence::Absent);
}

TEST(Witness, RefusalTexts) {
  const fs::path root = "/media/usb/Notes";
  EXPECT_TRUE(vault_presence_refusal(VaultPresence::Confirmed, root));
  EXPECT_EQ(vault_presence_refusal(VaultPresence::Absent, root).error().message(),
            "vault error: this vault's folder isn't available, so nothing was written: /media/usb/Notes");
  EXPECT_EQ(vault_presence_refusal(VaultPresence::Mismatched, root).error().message(),
            "vault error: this folder isn't the vault Tovel recorded, so nothing was written. Reconnect the drive, "
            "then confirm the vault again: /media/usb/Notes");
  // An unreadable witness has its own error variant, so callers can tell it apart without
  // comparing text.
  EXPECT_TRUE(vault_presence_refusal(VaultPresence::Unreadable, root).error().is(AppError::Variant::VaultPresenceUnreadable));
}

TEST(Witness, ActivationRecordsAndRefreshesTheWitness) {
  TempDir data, vaults;
  const auto root = vaults.path() / "v";
  fs::create_directories(root);
  // Starts at 1000 seconds, which is stored as 1000000 ms; five seconds later the refreshed
  // witness reads 1005000. The cache holds a pointer to this clock, so the clock is declared
  // first.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  CacheDb cache(data.path(), nullptr, std::make_shared<store_testing::PagesIndex>(), CacheOpenOptions{.clock = &clock});
  WitnessLatch latch;
  auto recorded_ms = [&] {
    // Stays -1 when there is no witness row, which no expected time can match.
    std::int64_t ms = -1;
    EXPECT_TRUE(cache.with_conn_recovering(kVault, root, [&](sqlite::Connection& conn) -> Result<void> {
      auto s = conn.prepare("SELECT recorded_ms, sync_vault_id FROM vault_witness WHERE id = 1");
      if (s && s->step().value_or(false)) ms = s->column_int(0);
      return {};
    }));
    return ms;
  };
  EXPECT_EQ(settle_activation_witness(cache, &latch, kVault, root, std::string(32, 'a')), VaultPresence::Confirmed);
  EXPECT_EQ(recorded_ms(), 1000000);
  clock.advance(std::chrono::seconds(5));
  // Settling again without a sync id still confirms the vault and renews the recorded time.
  EXPECT_EQ(settle_activation_witness(cache, &latch, kVault, root, std::nullopt), VaultPresence::Confirmed);
  EXPECT_EQ(recorded_ms(), 1005000);
  EXPECT_EQ(latch.attempts(kVault), 0u);
  EXPECT_EQ(settle_activation_witness(cache, &latch, kVault, vaults.path() / "missing", std::nullopt),
            VaultPresence::Absent);
}

TEST(Witness, LatchCountsFailuresUntilASuccess) {
  WitnessLatch latch;
  EXPECT_EQ(latch.record_failure("v"), 1u);
  EXPECT_EQ(latch.record_failure("v"), 2u);
  latch.clear("v");
  EXPECT_EQ(latch.attempts("v"), 0u);
}

}  // namespace
}  // namespace tovel
