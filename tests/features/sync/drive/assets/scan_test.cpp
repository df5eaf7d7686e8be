// The asset scan on real vault folders and sync stores: eligibility, identities across edits and
// renames, contested paths, local-only files and a failed final write.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using sync::AssetCause;
using sync::kAssetByteCap;

// A file of `size` bytes without writing them (a hole), with one marker byte at its start.
void sized_file(const fs::path& path, std::uint64_t size) {
  // The file has the full apparent size while only its first byte is written, so files at and past
  // the cap cost almost no disk space. The helper returns void because the ASSERT macros need it,
  // and a failed ASSERT here leaves only the helper, not the calling test.
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Tests put files on disk and rows in the store, run a scan, then compare the returned rows with
// the stored ones. The fixture base supplies the vault, the store and the count of hashed files.
class ScanTest : public AssetVaultTest {
 protected:
  // Leaves `cause` and `materialised` at their defaults, so a test that needs a materialised
  // revision sets it on the returned row before storing it.
  static AssetRow row_with(std::uint8_t fill, std::string path, std::optional<sync::RegisterHalf> reg,
                           std::optional<sync::LocalHalf> local) {
    AssetRow row;
    row.asset = asset_id(fill);
    row.path = std::move(path);
    row.register_half = std::move(reg);
    row.local = local;
    return row;
  }
  // A failed scan is recorded as a non-fatal failure and read as no rows. Callers that take the
  // first row use `at(0)`, which then throws instead of reading past the end of an empty vector.
  std::vector<AssetRow> scanned() {
    auto rows = scan();
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    return rows ? *rows : std::vector<AssetRow>{};
  }
};

// One scan meets three files, each on a different side of the limits. The open counts matter as
// much as the causes: zero opens for an excluded file shows that it was turned away on its
// properties, before any hashing.
TEST_F(ScanTest, EligibilityAtTheByteCapAndThePathLimit) {
  sized_file(abs("big/at-cap.png"), kAssetByteCap);
  sized_file(abs("big/over-cap.png"), kAssetByteCap + 1);
  // Long enough that its entry passes 1,024 bytes, in folders of names the file system takes.
  std::string long_path;
  // Five folders of 200 letters and a slash give 1,005 bytes, and the file name brings the path to
  // 1,010. The limit is counted on the entry, not on this bare path, so shortening the names may
  // move the file back under it.
  for (int i = 0; i < 5; ++i) long_path += std::string(200, static_cast<char>('a' + i)) + "/";
  long_path += "x.png";
  put(long_path, "far away");
  testing::LogCapture logs;

  const auto rows = scanned();
  ASSERT_EQ(rows.size(), 3u);
  const AssetRow at_cap = row_at("big/at-cap.png");
  ASSERT_TRUE(at_cap.local && at_cap.local->hash);
  EXPECT_EQ(at_cap.local->size, kAssetByteCap);
  EXPECT_EQ(at_cap.cause, std::nullopt);
  EXPECT_EQ(opens_of("big/at-cap.png"), 1u);

  const AssetRow over = row_at("big/over-cap.png");
  ASSERT_TRUE(over.local.has_value());
  EXPECT_EQ(over.local->hash, std::nullopt);
  EXPECT_EQ(over.cause, AssetCause::TooLarge);
  EXPECT_EQ(opens_of("big/over-cap.png"), 0u);

  const AssetRow far = row_at(long_path);
  EXPECT_EQ(far.cause, AssetCause::PathTooLong);
  ASSERT_TRUE(far.local.has_value());
  EXPECT_EQ(far.local->hash, std::nullopt);
  EXPECT_EQ(opens_of(long_path), 0u);
  // One line for the file over the cap and one for the long path; the file exactly at the cap logs
  // none.
  EXPECT_EQ(logs.count("asset stays local-only: its own properties exclude it from sync"), 2u);
}

// Calls the eligibility check directly with a candidate that claims 10 bytes while the disk holds
// one byte more than the cap. A whole scan of this file would see its real size in the walk and
// never get to the read.
TEST_F(ScanTest, FileThatGrewPastTheCapDuringTheReadStaysLocalOnly) {
  sized_file(abs("grew.png"), kAssetByteCap + 1);
  testing::LogCapture logs;
  // The walk saw it small; the read finds it past the cap.
  auto outcome = sync::check_asset_eligibility({"grew.png", 10, 0}, root(), context_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  const auto* local_only = std::get_if<sync::LocalOnly>(&*outcome);
  ASSERT_NE(local_only, nullptr);
  EXPECT_EQ(local_only->cause, AssetCause::TooLarge);
  EXPECT_EQ(logs.count("asset grew past the cap between the walk's stat and the read; it stays local-only"), 1u);

  // A file that disappears between walk and read is a successful outcome holding `Vanished`, not
  // an error, so one deleted file need not fail a scan.
  auto gone = sync::check_asset_eligibility({"missing.png", 10, 0}, root(), context_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(std::holds_alternative<sync::Vanished>(*gone));
}

// Each file outside the expected set fails for a reason of its own, and the two kept ones show
// that an upper-case extension counts and that audio is taken. Following the links would add
// `linked/Photo.PNG` and `alias.png` to the set.
TEST_F(ScanTest, WalkSkipsNotesHiddenFoldersScratchFilesAndLinks) {
  put("notes/a.md", "# a");
  put(".hidden/x.png", "hidden");
  put("img/.x.png", "hidden too");
  put(".tovel-paste-1.png", "scratch");
  put("photo.PNG.bak", "backup");
  put("img/Photo.PNG", "picture");
  put("rec/voice.opus", "voice");
  fs::create_directory_symlink(abs("img"), abs("linked"));
  fs::create_symlink(abs("img/Photo.PNG"), abs("alias.png"));

  std::set<std::string> paths;
  for (const AssetRow& row : scanned()) paths.insert(row.path);
  EXPECT_EQ(paths, (std::set<std::string>{"img/Photo.PNG", "rec/voice.opus"}));
}

// Covers the shortcut that spares a read when size and modification time both match the recorded
// ones. The times are given explicitly because `put` would otherwise stamp a new one at each call.
TEST_F(ScanTest, UnchangedFileIsNotReadAgainAndAnEditIs) {
  put("a.png", "first", 1'700'000'000'000);
  const AssetRow before = scanned().at(0);
  ASSERT_TRUE(before.local && before.local->hash);
  EXPECT_EQ(*before.local->hash, sha_of("first"));

  // Same size and time: the scan trusts the recorded hash and opens nothing.
  put("a.png", "fir5t", 1'700'000'000'000);
  // `fir5t` has the five bytes of `first` and the same time, so the changed content goes unseen
  // and the row still equals the earlier one. The open count is a running total over all scans,
  // hence still 1.
  const auto again = scanned();
  EXPECT_EQ(again, std::vector<AssetRow>{before});
  EXPECT_EQ(opens_of("a.png"), 1u);

  // Both signals change here: six bytes instead of five, and a time five seconds later. The path
  // keeps its identity and only the local half is replaced.
  put("a.png", "edited", 1'700'000'005'000);
  const AssetRow edited = scanned().at(0);
  EXPECT_EQ(edited.asset, before.asset);
  EXPECT_EQ(edited.local, (sync::LocalHalf{6, 1'700'000'005'000, sha_of("edited")}));
  EXPECT_EQ(opens_of("a.png"), 2u);
  EXPECT_EQ(stored_rows(), std::vector<AssetRow>{edited});
}

TEST_F(ScanTest, RenameAndCopyThenDeleteKeepTheIdentity) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy then delete" : "rename");
    // The second pass reuses the same names and bytes, so the folder and the rows of the first
    // must go; a leftover row could otherwise lend its identity to the new file.
    fs::remove_all(root() / "pics");
    exec("DELETE FROM sync_assets");
    put("pics/a.png", "bytes");
    const AssetRow first = scanned().at(0);
    if (copy) {
      // The copy gets a fresh modification time while a rename keeps the old one. Expecting the
      // same identity in both cases means the match cannot hang on the time; the equal bytes link
      // the two paths.
      fs::copy_file(abs("pics/a.png"), abs("pics/b.png"));
      fs::remove(abs("pics/a.png"));
    } else {
      fs::rename(abs("pics/a.png"), abs("pics/b.png"));
    }
    const auto rows = scanned();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].asset, first.asset);
    EXPECT_EQ(rows[0].path, "pics/b.png");
    ASSERT_TRUE(rows[0].local.has_value());
    EXPECT_EQ(rows[0].local->hash, sha_of("bytes"));
    EXPECT_EQ(stored_rows(), rows);
  }
}

// With one vanished file and two new ones of the same hash, either copy could be the rename. The
// old identity stays at `a.png` without a local half, and both copies get identities of their own,
// which makes three rows.
TEST_F(ScanTest, TwoIdenticalCopiesOfADeletedFileAreTwoNewIdentities) {
  put("a.png", "same");
  const AssetRow old = scanned().at(0);
  fs::copy_file(abs("a.png"), abs("b.png"));
  fs::copy_file(abs("a.png"), abs("c.png"));
  fs::remove(abs("a.png"));
  testing::LogCapture logs;

  const auto rows = scanned();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(logs.count("equal-hash rename ambiguity; reading it as delete plus create rather than guessing an identity"),
            2u);
  EXPECT_EQ(logs.count("appeared=2"), 2u) << logs.text();
  const AssetRow kept = row_at("a.png");
  EXPECT_EQ(kept.asset, old.asset);
  EXPECT_EQ(kept.local, std::nullopt);
  const AssetRow b = row_at("b.png"), c = row_at("c.png");
  EXPECT_NE(b.asset, old.asset);
  EXPECT_NE(c.asset, old.asset);
  EXPECT_NE(b.asset, c.asset);
  EXPECT_EQ(b.local->hash, sha_of("same"));
}

// The row has no register half, so once the file is gone it holds neither half. It survives
// because no other row claims its path, and the returning file takes it over by path, since its
// bytes differ from the first take.
TEST_F(ScanTest, NeverPublishedAssetOwnsItsPathUntilAFileReturns) {
  put("voice.ogg", "take one");
  const AssetRow first = scanned().at(0);
  fs::remove(abs("voice.ogg"));
  const AssetRow bare = scanned().at(0);
  EXPECT_EQ(bare.asset, first.asset);
  EXPECT_EQ(bare.local, std::nullopt);
  // Still the owner of its path with neither half: not an orphan.
  EXPECT_EQ(scanned(), std::vector<AssetRow>{bare});

  put("voice.ogg", "take two");
  const auto rows = scanned();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].asset, first.asset);
  EXPECT_EQ(rows[0].local->hash, sha_of("take two"));
}

// The counterpart of the bare row that survives: here a second row with a register half claims the
// same path, so the row with neither half is removed. No file exists on disk, so only the rows
// decide.
TEST_F(ScanTest, OrphanIsDeletedOnceAnotherLiveRowOwnsItsPath) {
  const AssetRow orphan = row_with(1, "x.png", std::nullopt, std::nullopt);
  const AssetRow owner = row_with(2, "x.png", register_of(4, 1, "x.png", "published"), std::nullopt);
  store(orphan);
  store(owner);
  const auto rows = scanned();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].asset, owner.asset);
  EXPECT_EQ(stored_rows(), rows);
}

// Two rows claim one path, and the file there matches the recorded size, time and hash of neither.
// Its bytes must survive, so it is renamed and becomes a third asset, while both claimants keep
// their rows.
TEST_F(ScanTest, ContestedPathMovesAnUnvouchedFileAsideAndGivesItAnIdentity) {
  put("shared.png", "nobody recorded this", 1'700'000'009'000);
  const AssetRow low = row_with(1, "shared.png", register_of(3, 7, "shared.png", "low bytes"),
                                sync::LocalHalf{9, 1'700'000'001'000, sha_of("low bytes")});
  AssetRow high = row_with(2, "shared.png", register_of(5, 7, "shared.png", "high bytes"),
                           sync::LocalHalf{10, 1'700'000'002'000, sha_of("high bytes")});
  // Set so that the later check for an empty `materialised` proves the scan cleared it; on an
  // unset field that check would show nothing for this row.
  high.materialised = high.register_half->revision;
  store(low);
  store(high);
  testing::LogCapture logs;

  const auto rows = scanned();
  // The name carries the fixture's fake clock, 2026-03-04 05:06:07, so changing that start time
  // breaks this literal.
  const std::string copy = "shared.conflict-20260304-050607.png";
  EXPECT_EQ(read(copy), "nobody recorded this");
  EXPECT_FALSE(exists("shared.png"));
  EXPECT_EQ(logs.count("more than one live identity claims one asset path; the highest revision owns it"), 1u);
  EXPECT_EQ(logs.count("the losing occupant of a contested asset path was preserved as a conflict copy"), 1u);
  ASSERT_EQ(rows.size(), 3u);
  // The order of the rows is not assumed. Anything that is neither claimant must be the new
  // identity at the copy's path.
  for (const AssetRow& row : rows) {
    if (row.asset == low.asset || row.asset == high.asset) {
      EXPECT_EQ(row.path, "shared.png");
      EXPECT_EQ(row.local, std::nullopt);
      EXPECT_EQ(row.materialised, std::nullopt);
    } else {
      EXPECT_EQ(row.path, copy);
      ASSERT_TRUE(row.local.has_value());
      EXPECT_EQ(row.local->hash, sha_of("nobody recorded this"));
    }
  }
  EXPECT_EQ(stored_rows(), rows);
}

TEST_F(ScanTest, ContestedPathKeepsAFileTheOwnerVouchesFor) {
  // Size 10, the time and the hash all agree with the local half of the row at revision (5, 7), so
  // the owner accounts for this file and it stays in place.
  put("shared.png", "high bytes", 1'700'000'002'000);
  const AssetRow low = row_with(1, "shared.png", std::nullopt, sync::LocalHalf{9, 1'700'000'001'000, sha_of("low bytes")});
  const AssetRow high = row_with(2, "shared.png", register_of(5, 7, "shared.png", "high bytes"),
                                 sync::LocalHalf{10, 1'700'000'002'000, sha_of("high bytes")});
  store(low);
  store(high);

  const auto rows = scanned();
  EXPECT_EQ(read("shared.png"), "high bytes");
  // The loser had no register half: without its local half it is an orphan and goes.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].asset, high.asset);
  EXPECT_EQ(rows[0].local, high.local);
}

// Neither row's file is put on disk. The first row was renamed locally from the path its register
// still names; the second is in the same position but has an intent recorded at its new path, and
// it must keep that path.
TEST_F(ScanTest, LostFileOfAPublishedRenameFallsBackToTheRegisterPath) {
  const sync::LocalHalf gone_file{5, 1'700'000'000'000, sha_of("bytes")};
  AssetRow moved = row_with(1, "new-name.png", register_of(2, 1, "old-name.png", "bytes"), gone_file);
  moved.materialised = moved.register_half->revision;
  const AssetRow deleting = row_with(2, "other-new.png", register_of(2, 1, "other-old.png", "bytes"), gone_file);
  store(moved);
  store(deleting);
  ASSERT_TRUE(sync::record_asset_intent(db_, vault_, "other-new.png", deleting.asset).has_value());
  testing::LogCapture logs;

  scanned();
  const AssetRow fell_back = row_at("old-name.png");
  EXPECT_EQ(fell_back.asset, moved.asset);
  EXPECT_EQ(fell_back.local, std::nullopt);
  EXPECT_EQ(fell_back.materialised, moved.materialised);
  EXPECT_EQ(row_at("other-new.png").asset, deleting.asset);
  EXPECT_EQ(logs.count("an unpublishable rename lost its file; the row's path claim falls back to the register's"), 1u);
}

// The scan has an edited file to update, a contested file to move and a new row to insert, and
// then the store refuses the writes. Rows must stay exactly as they were, while the move already
// made on disk is not undone.
TEST_F(ScanTest, FailedFinalWriteLeavesEveryRowAsStoredAndTheCopyOnDisk) {
  put("kept.png", "kept bytes");
  scanned();
  put("kept.png", "kept, then edited");
  put("shared.png", "nobody recorded this");
  const AssetRow low = row_with(1, "shared.png", register_of(3, 7, "shared.png", "low bytes"), std::nullopt);
  const AssetRow high = row_with(2, "shared.png", register_of(4, 7, "shared.png", "low bytes"), std::nullopt);
  store(low);
  store(high);
  const auto before = stored_rows();
  // Installed after the setup rows are stored and the snapshot is taken, as they would refuse
  // those inserts too. The text `injected` travels through the error message, which tells this
  // failure from an unrelated one.
  exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON sync_assets BEGIN SELECT RAISE(ABORT, 'injected'); END;"
       "CREATE TRIGGER refuse_update BEFORE UPDATE ON sync_assets BEGIN SELECT RAISE(ABORT, 'injected'); END;");

  auto failed = scan();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("injected"), std::string::npos) << failed.error().message();
  EXPECT_EQ(stored_rows(), before);
  EXPECT_EQ(read("shared.conflict-20260304-050607.png"), "nobody recorded this");
}

}  // namespace
}  // namespace tovel::sync_testing
