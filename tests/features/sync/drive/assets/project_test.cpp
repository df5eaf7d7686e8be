// Fetched bytes and tombstones projected into a real vault folder against a real sync store.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/project.hpp"
#include "harness/desktop_trash.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using Kind = sync::AssetProjectOutcome::Kind;
using sync::TombstoneOutcome;

// The register entries built by row_of describe kFetched, while kPredecessor stands for the older
// bytes a device may still hold and is passed as the witness hash.
constexpr std::string_view kFetched = "fetched bytes";
constexpr std::string_view kPredecessor = "the held predecessor";

// Gives both projections a common base: a real vault folder and store, with asset 1 as the one
// being projected.
class ProjectTest : public AssetVaultTest {
 public:
  AssetRow row_of(std::uint8_t fill, std::string path) {
    AssetRow row;
    row.asset = asset_id(fill);
    row.path = std::move(path);
    // Reads row.path and not the path parameter, which was moved from on the line before. The row
    // gets no local half, so nothing in it vouches for a file already at the path.
    row.register_half = register_of(2, 1, row.path, kFetched);
    return row;
  }
  // The expected hash is that of kFetched whatever bytes are passed, so a test gets a mismatch
  // simply by giving other bytes.
  Result<sync::AssetProjectOutcome> project(std::string path, std::optional<Hash> witness,
                                            std::string_view bytes = kFetched) {
    sync::AssetProjection request{root(), asset_id(1), std::move(path), bytes, sha_of(kFetched), witness};
    return sync::project_fetched_asset(write_lock_, *exhaustion_, db_, vault_, request, clock_);
  }
};

// The witness is the hash of the bytes the fetch may replace. What lies at the path is overwritten
// only if it matches; other bytes are first kept as a conflict copy, and a witness with no file
// there means the user deleted it, so a delete is recorded and nothing is written.
TEST_F(ProjectTest, FetchedBytesMeetWhatIsAtThePath) {
  const std::string copy = "p.conflict-20260304-050607.png";
  const struct {
    std::string name;
    std::function<void(ProjectTest&)> arrange;
    std::optional<Hash> witness;
    sync::AssetProjectOutcome outcome;
    std::optional<std::string> file;  // what the path holds afterwards (none: no file)
  } cases[] = {
      {"free path", [](ProjectTest&) {}, std::nullopt, {Kind::Written, std::nullopt}, std::string(kFetched)},
      {"same bytes there", [](ProjectTest& t) { t.put("p.png", kFetched, 1'600'000'000'000); }, std::nullopt,
       {Kind::AlreadyCurrent, std::nullopt}, std::string(kFetched)},
      {"witnessed predecessor", [](ProjectTest& t) { t.put("p.png", kPredecessor); }, sha_of(kPredecessor),
       {Kind::Replaced, std::nullopt}, std::string(kFetched)},
      {"other bytes", [](ProjectTest& t) { t.put("p.png", "somebody's edit"); }, sha_of(kPredecessor),
       {Kind::Written, copy}, std::string(kFetched)},
      {"predecessor deleted meanwhile", [](ProjectTest&) {}, sha_of(kPredecessor), {Kind::DeleteRecorded, std::nullopt},
       std::nullopt},
      {"delete intent", [](ProjectTest& t) {
         t.put("p.png", kPredecessor);
         // The file still matches the witness, so without the intent this case would end as
         // Replaced. The recorded delete takes precedence, and the old bytes stay where they are.
         ASSERT_TRUE(sync::record_asset_intent(t.db_, t.vault_, "p.png", asset_id(1)).has_value());
       },
       sha_of(kPredecessor), {Kind::DeleteRecorded, std::nullopt}, std::string(kPredecessor)},
      {"another asset owns the path", [](ProjectTest& t) {
         // Asset 2 now has a row at the same path, so the bytes of asset 1 no longer belong there
         // and nothing is written.
         AssetRow other = t.row_of(2, "p.png");
         other.register_half->revision.counter = 9;
         t.store(other);
       },
       std::nullopt, {Kind::IdentityMoved, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so rows and files are cleared each time. Otherwise the p.png
    // written by one case would still be there for "predecessor deleted meanwhile", which needs
    // the path empty.
    exec("DELETE FROM sync_assets");
    fs::remove_all(root());
    fs::create_directories(root());
    store(row_of(1, "p.png"));
    // Runs after the row of asset 1 is stored, so that a case can add an intent or a rival row on
    // top of it.
    c.arrange(*this);
    // The "same bytes there" case puts its file with a modification time far in the past, so even
    // a rewrite with identical bytes would change it. The value is compared for AlreadyCurrent
    // alone.
    const std::uint64_t mtime_before = mtime_of("p.png");
    testing::LogCapture logs;

    auto outcome = project("p.png", c.witness);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, c.outcome);
    if (c.file) {
      EXPECT_EQ(read("p.png"), *c.file);
    } else {
      EXPECT_FALSE(exists("p.png"));
    }
    if (c.outcome.kind == Kind::AlreadyCurrent) {
      EXPECT_EQ(mtime_of("p.png"), mtime_before);
    }
    // Both sets of bytes must survive: the fetched ones at the path and the occupant's under the
    // name given in the outcome, which the log line has to mention too.
    if (c.outcome.preserved) {
      EXPECT_EQ(read(*c.outcome.preserved), "somebody's edit");
      const auto lines = logs.matching("an occupant at the fetched asset's path was preserved as a conflict copy");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(*c.outcome.preserved), std::string::npos) << lines[0];
    } else {
      EXPECT_FALSE(exists(copy));
    }
  }
}

TEST_F(ProjectTest, UndescribedBytesAndEscapingPathsTouchNothing) {
  store(row_of(1, "p.png"));
  put("p.png", "somebody's edit");
  // These bytes do not hash to what the request expects, so the projection fails before it looks
  // after the occupant.
  auto outcome = project("p.png", std::nullopt, "tampered bytes");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "sync error: asset AssetId([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]) opened to bytes its own register "
            "entry does not describe");
  EXPECT_EQ(read("p.png"), "somebody's edit");
  // One entry in the folder means that neither a temporary file nor a conflict copy was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

  // A path that climbs out of the vault is refused before the lock is taken or a file is written.
  store(row_of(1, "../escaped.png"));
  auto escaped = project("../escaped.png", std::nullopt);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(escaped.error().is(AppError::Variant::InvalidPath)) << escaped.error().message();
  // Looks beside the vault folder, where ../escaped.png would have landed.
  EXPECT_FALSE(fs::exists(root().parent_path() / "escaped.png"));
}

class TombstoneTest : public ProjectTest {
 protected:
  Result<TombstoneOutcome> tombstone(std::string path, std::optional<Hash> witness,
                                     const sync::TrashFile& trash = {}) {
    // project_asset_tombstone is not handed the lock, unlike project_fetched_asset, so the helper
    // takes it here and holds it until the call has returned.
    auto guard = write_lock_.lock();
    EXPECT_TRUE(guard.has_value());
    return sync::project_asset_tombstone(*exhaustion_, db_, vault_, root(), asset_id(1), path, witness, trash);
  }
};

// A file goes to the trash only if its hash matches the witness and no other asset has the path.
// The reused.png case has matching bytes and is still declined, because its row belongs to asset
// 2. In own.png the row is the asset's own, but without a witness or a local hash the bytes cannot
// be recognised, so they count as edited.
TEST_F(TombstoneTest, TrashesOnlyTheBytesItNames) {
  const struct {
    std::string name;
    std::string path;
    std::optional<std::string> file;  // what is at the path beforehand
    std::optional<AssetRow> row;      // the live row there
    std::optional<Hash> witness;
    TombstoneOutcome outcome;
  } cases[] = {
      {"witness matches", "match.png", "deleted bytes", std::nullopt, sha_of("deleted bytes"), TombstoneOutcome::Done},
      {"edited since", "edited.png", "edited bytes", std::nullopt, sha_of("deleted bytes"),
       TombstoneOutcome::DeclinedEdited},
      {"no witness, no row", "unknown.png", "bytes", std::nullopt, std::nullopt, TombstoneOutcome::DeclinedReused},
      {"no witness, own row with local half", "own.png", "bytes",
       AssetRow{asset_id(1), "own.png", std::nullopt, sync::LocalHalf{5, 1, std::nullopt}, {}, false, {}, {}},
       std::nullopt, TombstoneOutcome::DeclinedEdited},
      {"reused by another asset", "reused.png", "bytes",
       AssetRow{asset_id(2), "reused.png", std::nullopt, sync::LocalHalf{5, 1, sha_of("bytes")}, {}, false, {}, {}},
       sha_of("bytes"), TombstoneOutcome::DeclinedReused},
      {"already gone", "gone.png", std::nullopt, std::nullopt, sha_of("deleted bytes"), TombstoneOutcome::AlreadyGone},
  };
  // Nothing is reset between these cases, so each uses a file name of its own. A repeated name
  // would find the earlier case's row or trashed file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) put(c.path, *c.file);
    if (c.row) store(*c.row);
    testing::LogCapture logs;
    auto outcome = tombstone(c.path, c.witness);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, c.outcome) << sync::tombstone_outcome_name(*outcome);
    // The trash keeps its files flat, so only the last part of the path is looked up.
    const fs::path trashed = tovel::testing::trash_files_dir() / fs::path(c.path).filename();
    if (c.outcome == TombstoneOutcome::Done) {
      EXPECT_FALSE(exists(c.path));
      EXPECT_EQ(tovel::testing::slurp(trashed), *c.file);
      // Restorable: the trash keeps where the file came from.
      const fs::path info = trashed.parent_path().parent_path() / "info" / (c.path + ".trashinfo");
      // The info folder lies next to the files folder, which is why the path climbs two levels
      // from the trashed file. The record must hold the absolute path for a restore to work.
      EXPECT_NE(tovel::testing::slurp(info).find(abs(c.path).native()), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(trashed));
      if (c.file) {
        EXPECT_EQ(read(c.path), *c.file);
      }
    }
    if (c.outcome == TombstoneOutcome::AlreadyGone) {
      const auto lines = logs.matching("tombstone declined: no file at the path (already gone)");
      ASSERT_EQ(lines.size(), 1u);
      // A file that is already gone is an ordinary end for a delete, so it is logged at debug
      // level and not as a warning.
      EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
    }
  }
}

// A trash that reports StorageFull stands in for the real one. The error must reach the caller,
// the vault must be marked as full, and the file must stay in place, since it was not moved
// anywhere.
TEST_F(TombstoneTest, FullDiskOfTheTrashIsNotedAndReturned) {
  put("full.png", "bytes");
  const auto full_trash = [](const fs::path&) -> Result<void> {
    return std::unexpected(AppError::trash(IoError::with_message(IoErrorKind::StorageFull, "no space")));
  };
  auto outcome = tombstone("full.png", sha_of("bytes"), full_trash);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is(AppError::Variant::Trash));
  EXPECT_TRUE(exhaustion_->vault_full(vault_));
  EXPECT_EQ(read("full.png"), "bytes");
}

}  // namespace
}  // namespace tovel::sync_testing
