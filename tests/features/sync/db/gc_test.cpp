/*
 * Checks garbage-collection checkpoints and compaction cuts in two layers. The TEST cases call the
 * free check and decode functions with no store and compare whole error messages, so the wording
 * itself is pinned. The SyncDbTest cases write a row with put_gc_row, sometimes spoil its columns
 * with raw SQL, and read it through the fixture's handle. There an absent row is a normal answer,
 * while an unreadable column is an error.
 */
#include "features/sync/db/gc.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/engine_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

// Messages print actors in decimal, so 0xA1 shows up below as 161 and 0xB2 as 178.
constexpr std::uint64_t kA = 0xA1, kB = 0xB2;

sync_engine::EngineSnapshot state_of(std::uint64_t actor) {
  sync_engine::EngineSnapshot s;
  s.actor = sync_engine::ActorId{actor};
  return s;
}

TEST(SyncGcChecks, FloorsMustBeLeafAligned) {
  struct Case {
    VersionVector floor;
    std::string error;  // empty: passes
  };
  // An empty floor and a coordinate of 0 pass. In the fourth case kA's 64 is accepted, so the
  // error falls on kB although 0xC3 is misaligned too.
  const Case cases[] = {
      {vv({}), ""},
      {vv({{kA, 128}, {kB, 0}}), ""},
      {vv({{kA, 100}}), "sync error: corrupt gc checkpoint: floor coordinate (161,100) is not leaf-aligned"},
      // The first bad entry in ascending actor order decides.
      {vv({{kA, 64}, {kB, 1}, {0xC3, 2}}), "sync error: corrupt gc checkpoint: floor coordinate (178,1) is not leaf-aligned"},
      {vv({{kA, 63}}), "sync error: corrupt gc checkpoint: floor coordinate (161,63) is not leaf-aligned"},
  };
  for (const Case& c : cases) {
    auto r = sync::check_gc_floor_aligned(c.floor);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not reached
      // on a result that holds a value.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SyncGcChecks, StatesDecodeAndValidateWithTheirOwnSentences) {
  // Encoding does not object to actor 0; only the decoders refuse it, which is what makes
  // baseline_owned usable as bad input.
  const Bytes good = sync_protocol::encode_compaction_blob(state_of(3));
  const Bytes baseline_owned = sync_protocol::encode_compaction_blob(state_of(0));
  ASSERT_TRUE(sync::decode_gc_checkpoint(good));
  EXPECT_EQ(*sync::decode_gc_checkpoint(good), state_of(3));
  ASSERT_TRUE(sync::decode_compaction_blob(good));

  struct Case {
    Bytes bytes;
    std::string checkpoint;
    std::string compaction;
  };
  // Both decoders meet the same fault but word it differently. The first byte is taken as the
  // version: no bytes give None, 9 gives Some(9), and a lone 2 gets past the version test and
  // fails on its payload. The compaction decoder says "malformed" for a state that decodes but
  // breaks a rule, and "undecodable" for the rest.
  const Case cases[] = {
      {baseline_owned, "sync error: corrupt gc checkpoint: op id minted by the BASELINE actor",
       "sync error: relay served a malformed compaction: op id minted by the BASELINE actor"},
      {Bytes{}, "sync error: corrupt gc checkpoint: unsupported blob version None",
       "sync error: compaction blob undecodable: unsupported blob version None"},
      {Bytes{9, 0}, "sync error: corrupt gc checkpoint: unsupported blob version Some(9)",
       "sync error: compaction blob undecodable: unsupported blob version Some(9)"},
      {Bytes{2}, "sync error: corrupt gc checkpoint: blob payload does not decode",
       "sync error: compaction blob undecodable: blob payload does not decode"},
  };
  for (const Case& c : cases) {
    auto checkpoint = sync::decode_gc_checkpoint(c.bytes);
    ASSERT_FALSE(checkpoint) << c.checkpoint;
    EXPECT_EQ(checkpoint.error().message(), c.checkpoint);
    auto compaction = sync::decode_compaction_blob(c.bytes);
    ASSERT_FALSE(compaction) << c.compaction;
    EXPECT_EQ(compaction.error().message(), c.compaction);
  }
}

TEST(SyncGcChecks, AServedCompactionWithoutACutIsRefusedBeforeDecoding) {
  PageId page{};
  // Distinct bytes 0 to 15 let the expected message prove the order in which the id is printed.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
  // Bytes that would not decode: the refusal must come from the missing cut.
  sync::ServedCompaction served{std::nullopt, {}, Bytes{0xff}};
  auto refused = sync::check_compaction_cut(served, page);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sync error: relay served page PageId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]) a compaction "
            "blob with no cut");

  // Once a cut is present the same undecodable byte is let through: this check hands on the cut
  // and the sealed bytes without opening them.
  served.cut = vv({{kA, 70}});
  auto kept = sync::check_compaction_cut(served, page);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->cut, vv({{kA, 70}}));
  EXPECT_EQ(kept->sealed, Bytes{0xff});
}

TEST_F(SyncDbTest, AGcCheckpointReadsBackWholeAndReplacesTheOldOne) {
  const PageId page = page_id(4);
  // The outer result says the read worked and the inner optional says no row exists, so both have
  // to be tested.
  auto none = db_.gc_state(vault_, page);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto no_checkpoint = db_.gc_checkpoint(vault_, page);
  ASSERT_TRUE(no_checkpoint);
  EXPECT_FALSE(no_checkpoint->has_value());

  ASSERT_TRUE(put_gc_row(db_, vault_, page, vv({{kA, 10}}), vv({{kA, 0}}), Bytes{1, 2}));
  // The second write for the page must replace cut, floor and bytes together; a merge or a
  // leftover from the first would break the equality below.
  ASSERT_TRUE(put_gc_row(db_, vault_, page, vv({{kA, 70}, {kB, 3}}), vv({{kA, 64}}), Bytes{3}));
  auto state = db_.gc_state(vault_, page);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (sync::GcState{vv({{kA, 70}, {kB, 3}}), vv({{kA, 64}}), Bytes{3}}));
  auto checkpoint = db_.gc_checkpoint(vault_, page);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(*checkpoint, (sync::GcCheckpoint{vv({{kA, 70}, {kB, 3}}), vv({{kA, 64}})}));
}

TEST_F(SyncDbTest, AnUnreadableCutOrFloorIsNamed) {
  const PageId page = page_id(5);
  ASSERT_TRUE(put_gc_row(db_, vault_, page, vv({{kA, 10}}), vv({}), Bytes{1}));
  exec_on(db_, vault_, "UPDATE sync_gc SET cut = x''");
  auto empty_cut = db_.gc_state(vault_, page);
  ASSERT_FALSE(empty_cut);
  EXPECT_TRUE(empty_cut.error().message().starts_with("sync error: corrupt gc cut: ")) << empty_cut.error().message();
  // This tests the outer result, not the boolean: a stored cut that cannot be read gives an error,
  // never an answer of "not covered".
  EXPECT_FALSE(db_.cut_covers_checkpoint(vault_, page, vv({{kA, 99}})));

  // Both columns change here, and the error has to name the floor rather than the cut.
  exec_on(db_, vault_, "UPDATE sync_gc SET cut = x'00', floor = x'07'");
  auto bad_floor = db_.gc_checkpoint(vault_, page);
  ASSERT_FALSE(bad_floor);
  EXPECT_TRUE(bad_floor.error().message().starts_with("sync error: corrupt gc floor: ")) << bad_floor.error().message();
}

TEST_F(SyncDbTest, AServedCutCoversTheStoredOneOnlyWhenAtOrAboveItForEveryActor) {
  const PageId page = page_id(6);
  // With no checkpoint stored there is nothing to fall behind, so even an empty served cut covers
  // it.
  auto without = db_.cut_covers_checkpoint(vault_, page, vv({}));
  ASSERT_TRUE(without);
  EXPECT_TRUE(*without);

  struct Case {
    VersionVector stored;
    VersionVector served;
    bool covers;
  };
  // An actor missing from a vector counts as 0. Stored kA 10 against served kB 50 fails because kA
  // is 0 there, while stored kA 0 against an empty cut passes. One lagging actor is enough to
  // fail, as with kB 1 below 2.
  const Case cases[] = {
      {vv({{kA, 10}}), vv({{kA, 10}}), true},
      {vv({{kA, 10}}), vv({{kA, 11}, {kB, 1}}), true},
      {vv({{kA, 10}}), vv({{kA, 9}}), false},
      {vv({{kA, 10}}), vv({{kB, 50}}), false},
      {vv({{kA, 10}, {kB, 2}}), vv({{kA, 10}, {kB, 1}}), false},
      {vv({}), vv({}), true},
      {vv({}), vv({{kB, 50}}), true},
      {vv({{kA, 0}}), vv({}), true},
  };
  for (const Case& c : cases) {
    // Every case writes to the same page, so the row of the case before is replaced and cannot
    // affect this one.
    ASSERT_TRUE(put_gc_row(db_, vault_, page, c.stored, vv({}), Bytes{1}));
    auto covers = db_.cut_covers_checkpoint(vault_, page, c.served);
    ASSERT_TRUE(covers) << covers.error().message();
    EXPECT_EQ(*covers, c.covers);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
