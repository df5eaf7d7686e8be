/*
 * Seals asset register records, feeds them page by page to apply_asset_registers, and checks what
 * is left in the vault's files, the asset rows, the cursor and the log. The fixture keeps one key
 * and sync id for sealing and applying, so a record opens unless a test damages it. A typical test
 * prepares a file and a row that agree, changes one side, applies a page and reads both back.
 * Files, rows and the cursor carry over between pages within a test, so the order of the steps
 * matters.
 */
#include "features/sync/drive/assets/apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/cursors.hpp"
#include "harness/desktop_trash.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using sync::AssetApplyPaths;
using sync::AssetRegisterPage;
using sync::AssetRevision;
using sync::batch::AssetRecord;
using sync_protocol::AssetEntry;

// Which device wrote a revision matters in two ways: the actor breaks ties between equal counters,
// and a delete by this device is told apart from one by another.
constexpr sync::ActorId kThisDevice = 10;
constexpr sync::ActorId kOtherDevice = 20;
const std::string kAsset1 = "AssetId([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])";

// Hash and size are both taken from the bytes, so an entry is consistent unless a test changes a
// field afterwards. The parent is given as content and stored as the hash of what the edit was
// based on; without one, second_hash stays unset.
AssetEntry entry_of(std::string path, std::string_view bytes, std::optional<std::string_view> parent = std::nullopt,
                    bool tombstone = false) {
  AssetEntry entry;
  entry.path = std::move(path);
  entry.hash = sha_of(bytes);
  if (parent) entry.second_hash = sha_of(*parent);
  entry.size = bytes.size();
  entry.tombstone = tombstone;
  return entry;
}

class ApplyTest : public AssetVaultTest {
 protected:
  ApplyTest() {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    sync_id_.fill(0x42);
  }

  // Built afresh for each apply, but it points into the fixture, for example at the clock and the
  // key, so it must not outlive the test object.
  sync::AssetApplyScope scope() {
    return sync::AssetApplyScope{.db = db_,
                                 .write_lock = write_lock_,
                                 .exhaustion = *exhaustion_,
                                 .vault = vault_,
                                 .sync_id = sync_id_,
                                 .asset_key = sync_protocol::KeyView(key_),
                                 .device_actor = kThisDevice,
                                 .root = root(),
                                 .clock = &clock_,
                                 .trash = {}};
  }

  // Takes raw plaintext, so a test can seal bytes that are no valid entry. The asset id, counter
  // and actor go into the seal next to the sync id, which ties the ciphertext to the revision it
  // was made for.
  AssetRecord sealed(std::uint8_t asset, AssetRevision revision, sync::Bytes plaintext) {
    AssetRecord record;
    record.asset = asset_id(asset);
    record.revision = revision;
    record.nonce.fill(static_cast<std::uint8_t>(revision.counter + 1));
    record.ciphertext =
        sync_protocol::seal_asset(sync_protocol::KeyView(key_), record.nonce, sync_protocol::AssetAadKind::Register,
                                  sync_id_, record.asset, revision.counter, revision.actor, plaintext);
    return record;
  }
  AssetRecord record(std::uint8_t asset, AssetRevision revision, const AssetEntry& entry) {
    return sealed(asset, revision, sync_protocol::encode_asset_entry(entry));
  }

  // Returns the result unchecked, for pages that are expected to fail. Progress reports are
  // collected in progress_, which adds up over all the pages of a test.
  Result<void> apply(std::vector<AssetRecord> records, std::optional<std::uint64_t> through = std::nullopt) {
    AssetRegisterPage page{std::move(records), through};
    return sync::apply_asset_registers(scope(), page, paths_, [this](sync::AssetProgressReport report) {
      progress_.push_back(std::move(report));
    });
  }
  // The assertion ends this helper only; the calling test goes on after a failed apply.
  void apply_ok(std::vector<AssetRecord> records, std::optional<std::uint64_t> through = std::nullopt) {
    auto applied = apply(std::move(records), through);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
  }

  // Rows changed so far on the vault's store connection.
  std::int64_t store_changes() {
    // SQLite counts from the opening of the connection, so only the difference between two
    // readings means anything. A failed read gives -1.
    auto changes = db_.read(vault_, [](sqlite::Connection& conn) -> Result<std::int64_t> { return conn.total_changes(); });
    EXPECT_TRUE(changes.has_value());
    return changes ? *changes : -1;
  }
  std::optional<std::uint64_t> cursor() {
    auto through = sync::asset_cursor_through(db_, vault_);
    EXPECT_TRUE(through.has_value());
    return through ? *through : std::nullopt;
  }
  AssetRow row_of(std::uint8_t asset) {
    auto row = sync::read_sync_asset_row(db_, vault_, asset_id(asset));
    EXPECT_TRUE(row.has_value() && row->has_value()) << "no row for asset " << int(asset);
    return row && *row ? **row : AssetRow{};
  }
  // A row whose register and local halves both describe `bytes` at `path`, written at `revision`.
  void hold(std::uint8_t asset, std::string path, std::string_view bytes, AssetRevision revision) {
    // The file has to be written first, because the local half below records its modification
    // time.
    put(path, bytes);
    AssetRow row;
    row.asset = asset_id(asset);
    row.path = path;
    row.register_half = register_of(revision.counter, revision.actor, path, bytes);
    row.local = sync::LocalHalf{bytes.size(), mtime_of(path), sha_of(bytes)};
    // Marks the file on disk as holding the content of exactly this revision. Tests that look for
    // the mark to be set by an apply clear it first.
    row.materialised = revision;
    store(row);
  }

  std::array<std::uint8_t, 32> key_{};
  sync_protocol::VaultId sync_id_{};
  AssetApplyPaths paths_;
  std::vector<sync::AssetProgressReport> progress_;
};

TEST_F(ApplyTest, RecordsThatCannotBeAppliedAreDroppedWithTheirReasonAndPassedByTheCursor) {
  // A valid frame with one byte too many, sealed properly, so the record opens and it is the frame
  // decoder that has to refuse it.
  sync::Bytes trailing = sync_protocol::encode_asset_entry(entry_of("a.png", "x"));
  trailing.push_back(0);
  AssetRecord unopenable = record(1, {1, kOtherDevice}, entry_of("a.png", "x"));
  // Flipping a single bit makes the authenticated decryption fail, so this record never gets as
  // far as its frame or path.
  unopenable.ciphertext.back() ^= 1;
  const struct {
    std::string name;
    AssetRecord record;
    std::string error;
  } cases[] = {
      {"does not open", unopenable, "register entry for " + kAsset1 + " did not open"},
      {"empty plaintext", sealed(1, {1, kOtherDevice}, {}),
       "register entry for " + kAsset1 + " does not frame: unsupported asset entry version None (expected 2)"},
      {"version 3", sealed(1, {1, kOtherDevice}, {3}),
       "register entry for " + kAsset1 + " does not frame: unsupported asset entry version Some(3) (expected 2)"},
      {"trailing byte", sealed(1, {1, kOtherDevice}, trailing),
       "register entry for " + kAsset1 + " does not frame: asset entry frame does not decode"},
      {"markdown", record(1, {1, kOtherDevice}, entry_of("notes/a.md", "x")),
       "register entry for " + kAsset1 +
           " names a path the asset plane may not carry (not an asset extension the asset plane carries)"},
      {"hidden", record(1, {1, kOtherDevice}, entry_of(".hidden/a.png", "x")),
       "register entry for " + kAsset1 + " names a path the asset plane may not carry (a hidden path segment)"},
      {"staging", record(1, {1, kOtherDevice}, entry_of(".tovel-write-x.png", "x")),
       "register entry for " + kAsset1 + " names a path the asset plane may not carry (a Tovel staging name)"},
  };
  // Rises by one for each case. The cursor check after each page therefore proves that this very
  // page was passed, and not an earlier one.
  std::uint64_t through = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the single expected line can only come from the record under
    // test.
    testing::LogCapture logs;
    apply_ok({c.record}, ++through);
    const auto dropped = logs.matching("register record dropped: this device cannot apply it; the cursor passes it");
    ASSERT_EQ(dropped.size(), 1u) << logs.text();
    EXPECT_NE(dropped.front().find(c.error), std::string::npos) << dropped.front();
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_EQ(cursor(), through);
  }
  // Dropped records count as no progress, even though the cursor moved past each of them.
  EXPECT_TRUE(progress_.empty());
}

// Revisions compare by counter first and actor second: against the held (4, 30), an arriving (4,
// 29) is old and (4, 31) is news.
TEST_F(ApplyTest, RevisionsDecideWhatIsNews) {
  hold(1, "a.png", "one", {4, 30});

  // Same counter, lower actor: superseded and nothing changes.
  {
    testing::LogCapture logs;
    apply_ok({record(1, {4, 29}, entry_of("b.png", "two", "one"))});
    EXPECT_EQ(logs.count("register record superseded by the revision already held"), 1u);
    EXPECT_EQ(row_of(1).register_half->revision, (AssetRevision{4, 30}));
    EXPECT_TRUE(progress_.empty());
  }
  // A higher actor at the same counter applies: an edit on top of the held bytes.
  const AssetRecord edit = record(1, {4, 31}, entry_of("a.png", "two", "one"));
  apply_ok({edit});
  AssetRow row = row_of(1);
  EXPECT_EQ(row.register_half->revision, (AssetRevision{4, 31}));
  EXPECT_EQ(row.register_half->reg_hash, sha_of("two"));
  // The predecessor stays at its path until the new bytes are fetched.
  EXPECT_EQ(row.held_hash, sha_of("one"));
  EXPECT_EQ(read("a.png"), "one");
  // One report from two pages: the superseded record before it made none.
  EXPECT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_.front(), sync::AssetProgressReport{});

  // The same record again writes nothing.
  const std::int64_t before = store_changes();
  {
    testing::LogCapture logs;
    apply_ok({edit});
    EXPECT_EQ(logs.count("register record superseded by the revision already held"), 1u);
  }
  // Not even a rewrite of the same values is allowed, which comparing the rows alone would not
  // show.
  EXPECT_EQ(store_changes(), before);
  EXPECT_EQ(row_of(1), row);

  // A different entry at the held revision is dropped, naming the first field that differs.
  const struct {
    // Each entry differs from the held one in just the field named here. "owt" has the same length
    // as "two", so the sizes agree and the content hash is the first difference.
    std::string field;
    AssetEntry entry;
  } equivocations[] = {
      {"path", entry_of("c.png", "two", "one")},
      {"content_hash", entry_of("a.png", "owt", "one")},
      {"size", [] { auto e = entry_of("a.png", "two", "one"); e.size = 9; return e; }()},
      {"tombstone", entry_of("a.png", "two", "one", true)},
  };
  for (const auto& c : equivocations) {
    SCOPED_TRACE(c.field);
    testing::LogCapture logs;
    // The page still succeeds: an entry that contradicts a held revision is logged and dropped,
    // and the row stays as it was.
    apply_ok({record(1, {4, 31}, c.entry)});
    const auto warned = logs.matching("a different entry at a revision this device already holds");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.front().find("field=" + c.field), std::string::npos) << warned.front();
    EXPECT_EQ(row_of(1), row);
  }
}

TEST_F(ApplyTest, TheHeldRevisionGainingItsBlobIsTakenAndMaterialisedWhenTheFileIsItsContent) {
  // This device published "img" at (2, 10) and its upload session finished; the relay now serves the
  // same entry with its committed blob.
  hold(1, "img.png", "img", {2, kThisDevice});
  AssetRow held = row_of(1);
  // Cleared so that the mark checked at the end can only have been set by the apply.
  held.materialised.reset();
  store(held);
  // An upload session for the same revision (2, 10), with all 19 bytes sent. Once the register
  // shows the committed blob it has no further use, and the apply is expected to remove it.
  exec("INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, total_len, plain_hash, "
       "sent, covered) VALUES (x'01010101010101010101010101010101', 2, 10, 't', zeroblob(24), "
       "zeroblob(32), 19, zeroblob(32), 19, 1)");
  // Another asset whose file no longer holds the registered bytes takes the blob unwitnessed.
  hold(2, "other.png", "reg", {3, kOtherDevice});
  put("other.png", "edited since");

  AssetRecord with_blob = record(1, {2, kThisDevice}, entry_of("img.png", "img"));
  with_blob.blob = sync::AssetBlobRef{{}, 19, {}};
  // A recognisable seal, so that the comparison with the stored blob would notice one that was
  // left at its default.
  with_blob.blob->seal.fill(5);
  AssetRecord other_blob = record(2, {3, kOtherDevice}, entry_of("other.png", "reg"));
  other_blob.blob = with_blob.blob;
  AssetRow other_before = row_of(2);
  // The mark is cleared here too; otherwise the final check could not tell a mark wrongly set by
  // the apply from the one hold() wrote.
  other_before.materialised.reset();
  store(other_before);
  apply_ok({with_blob, other_blob});

  const AssetRow row = row_of(1);
  EXPECT_EQ(row.register_half->blob, with_blob.blob);
  EXPECT_EQ(row.materialised, (AssetRevision{2, kThisDevice}));
  auto session = sync::asset_session(db_, vault_, asset_id(1));
  ASSERT_TRUE(session.has_value());
  EXPECT_FALSE(session->has_value());

  const AssetRow other = row_of(2);
  EXPECT_EQ(other.register_half->blob, with_blob.blob);
  // The blob is recorded, but "edited since" is not the content the register describes, so the
  // file may not be marked as holding this revision.
  EXPECT_FALSE(other.materialised.has_value());
}

// Three deletes arrive. The first file still holds the deleted bytes and goes; the second was
// changed on disk behind the row's back; the third has an edit that the row knows of but the
// register does not. The last two must stay.
TEST_F(ApplyTest, TombstonesTrashOnlyTheBytesTheyDescribe) {
  hold(1, "same.png", "deleted bytes", {1, kOtherDevice});
  hold(2, "edited.png", "registered", {1, kOtherDevice});
  put("edited.png", "edited on disk");
  hold(3, "unpublished.png", "registered", {1, kOtherDevice});
  AssetRow unpublished = row_of(3);
  unpublished.local = sync::LocalHalf{9, mtime_of("unpublished.png"), sha_of("my edit")};
  store(unpublished);
  put("unpublished.png", "my edit");
  // A pending intent for the path of asset 1, which the applied delete has to clear as well.
  exec("INSERT INTO sync_asset_intents (path, asset, trashed) VALUES ('same.png', "
       "x'01010101010101010101010101010101', 0)");

  apply_ok({record(1, {2, kOtherDevice}, entry_of("same.png", "deleted bytes", std::nullopt, true)),
            record(2, {2, kOtherDevice}, entry_of("edited.png", "registered", std::nullopt, true)),
            record(3, {2, kOtherDevice}, entry_of("unpublished.png", "registered", std::nullopt, true))});

  EXPECT_FALSE(exists("same.png"));
  // The file is moved to the trash with its content intact, not erased, so a delete from another
  // device can be undone.
  EXPECT_EQ(tovel::testing::slurp(tovel::testing::trash_files_dir() / "same.png"), "deleted bytes");
  const AssetRow gone = row_of(1);
  // The row stays as a record of the delete: its register half is a tombstone, while the local
  // half and the materialised mark are gone.
  EXPECT_TRUE(gone.register_half->tombstone);
  EXPECT_FALSE(gone.local.has_value());
  EXPECT_FALSE(gone.materialised.has_value());
  auto intents = sync::asset_intents(db_, vault_);
  ASSERT_TRUE(intents.has_value());
  EXPECT_TRUE(intents->empty());

  EXPECT_EQ(read("edited.png"), "edited on disk");
  EXPECT_EQ(read("unpublished.png"), "my edit");
  EXPECT_TRUE(row_of(3).local.has_value());
  // Keeping the file does not refuse the delete. The register half turns into a tombstone while
  // the local half lives on, and the path is reported as kept.
  EXPECT_TRUE(row_of(3).register_half->tombstone);
  EXPECT_EQ(paths_.kept_under_tombstone, (std::vector<std::string>{"edited.png", "unpublished.png"}));
  // Nothing came back to life here, so the other list stays empty.
  EXPECT_TRUE(paths_.revived_over_own_delete.empty());
}

TEST_F(ApplyTest, LiveEntriesSettleMoveAndPreserve) {
  // This device deleted asset 1; another device's later live entry brings it back.
  AssetRow deleted;
  deleted.asset = asset_id(1);
  deleted.path = "back.png";
  // A tombstone written by this device and no local half: the state left after a delete made here.
  // A later live entry from another device must be reported as a revival.
  deleted.register_half = register_of(1, kThisDevice, "back.png", "old", true);
  store(deleted);
  // Asset 2 is unchanged here and renamed over there, into a folder this device lacks, onto a path
  // where an unrelated file sits.
  hold(2, "old.png", "moved bytes", {1, kOtherDevice});
  put("deep/new/place.png", "squatter");
  // Asset 3 was edited here off the base, and another device's edit is off a different base.
  hold(3, "race.png", "base", {1, kOtherDevice});
  AssetRow raced = row_of(3);
  // The edit goes to disk before its modification time is read, so the local half describes the
  // file as it now is, while the register half still describes "base".
  put("race.png", "my edit");
  raced.local = sync::LocalHalf{7, mtime_of("race.png"), sha_of("my edit")};
  store(raced);

  testing::LogCapture logs;
  // Asset 1 is a newer live entry over the delete, asset 2 the same bytes under a new path, and
  // asset 3 an edit whose parent is neither "base" nor "my edit".
  apply_ok({record(1, {2, kOtherDevice}, entry_of("back.png", "new")),
            record(2, {2, kOtherDevice}, entry_of("deep/new/place.png", "moved bytes")),
            record(3, {2, kOtherDevice}, entry_of("race.png", "their edit", "other base"))});

  EXPECT_EQ(paths_.revived_over_own_delete, (std::vector<std::string>{"back.png"}));
  EXPECT_TRUE(paths_.kept_under_tombstone.empty());

  EXPECT_FALSE(exists("old.png"));
  // The missing folders are created and the moved file gets its exact path. The unrelated file
  // gives way and is kept beside it under a conflict name.
  EXPECT_EQ(read("deep/new/place.png"), "moved bytes");
  EXPECT_EQ(read("deep/new/place.conflict-20260304-050607.png"), "squatter");
  const AssetRow moved = row_of(2);
  EXPECT_EQ(moved.path, "deep/new/place.png");
  ASSERT_TRUE(moved.local.has_value());
  // A rename does not change the content, so the local half follows the file to its new path and
  // nothing has to be fetched again.
  EXPECT_EQ(moved.local->hash, sha_of("moved bytes"));

  // The local edit is set aside under a conflict name, which leaves the path free. The other
  // device's bytes are not there yet, so the row has no local half.
  EXPECT_FALSE(exists("race.png"));
  EXPECT_EQ(read("race.conflict-20260304-050607.png"), "my edit");
  EXPECT_FALSE(row_of(3).local.has_value());
  // Exactly once, for race.png: moving the unrelated file out of the way is not reported as a lost
  // race.
  EXPECT_EQ(logs.count("local asset bytes lost a genuine race — the arriving entry's parent is not what this device "
                       "holds; preserving them as a conflict copy"),
            1u)
      << logs.text();
}

TEST_F(ApplyTest, TheCursorOnlyMovesForwardAndAFailedPageIsServedAgain) {
  // An empty page still carries a cursor. After 9, the smaller 5 is accepted without an error but
  // must not move the cursor back.
  apply_ok({}, 9);
  apply_ok({}, 5);
  EXPECT_EQ(cursor(), 9u);

  // The second record moves a file under a folder name that is a file: the move fails.
  hold(2, "b.png", "bee", {1, kOtherDevice});
  // A plain file where the move needs a folder, so creating blocked/b.png has to fail with an I/O
  // error.
  put("blocked", "a file, not a folder");
  const AssetRecord first = record(1, {1, kOtherDevice}, entry_of("a.png", "ay"));
  const std::vector<AssetRecord> page{first, record(2, {2, kOtherDevice}, entry_of("blocked/b.png", "bee"))};
  auto failed = apply(page, 20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(AppError::Variant::Io)) << failed.error().message();
  // Records are stored one at a time, so the first one stays applied although the page as a whole
  // failed.
  EXPECT_EQ(row_of(1).register_half->revision, (AssetRevision{1, kOtherDevice}));
  // The cursor waits for the whole page. Had it moved to 20, the failed record would never be
  // served again.
  EXPECT_EQ(cursor(), 9u);
  EXPECT_EQ(progress_.size(), 1u);
  EXPECT_EQ(read("b.png"), "bee");

  fs::remove(abs("blocked"));
  testing::LogCapture logs;
  apply_ok(page, 20);
  // On the second pass only the first record counts as already held. The failed one must not,
  // which shows that its new revision was not stored before the move had succeeded.
  EXPECT_EQ(logs.count("register record superseded by the revision already held"), 1u);
  EXPECT_EQ(read("blocked/b.png"), "bee");
  EXPECT_EQ(cursor(), 20u);
}

}  // namespace
}  // namespace tovel::sync_testing
