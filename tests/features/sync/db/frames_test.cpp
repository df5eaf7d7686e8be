/*
 * Checks the stored frame log, page frontiers and page baselines of a vault. The fixture inserts
 * frames one at a time through insert_frame_row in a write transaction, and the tests read them
 * back as a list, through the row, view and group walks, or by actor with a limit. The walks have
 * to agree on one order: actors as SQLite's signed integers sort them, and the seqs within an
 * actor as unsigned values. Broken rows are written by plain SQL, because the regular writers
 * would not produce them.
 */
#include "features/sync/db/frames.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/sync_db.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegistryFrameRow;
using sync::StoredFrame;
constexpr PageId kRegistry = sync_protocol::kRegistryPageId;
// All 64 bits set, which SQLite stores as the signed integer -1.
constexpr std::uint64_t kTopActor = std::numeric_limits<std::uint64_t>::max();

class SyncFramesTest : public SyncDbTest {
 protected:
  // Each call is a write of its own, so rows inserted earlier are already stored when the next one
  // is refused or ignored.
  void insert(std::uint64_t actor, std::uint64_t seq, std::string_view bytes) {
    auto r = db_.run(vault_, SyncDb::Access::Write, [&](sqlite::Connection& conn) {
      return sync::insert_frame_row(conn, RegistryFrameRow{actor, seq, bytes_of(bytes)});
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // Keeps the order in which the page's frames are listed, so callers can check that order as well
  // as the contents. A failed read is recorded and gives an empty list.
  std::vector<std::uint64_t> seqs_of(std::uint64_t actor) {
    std::vector<std::uint64_t> out;
    auto frames = db_.page_frames(vault_, kRegistry);
    EXPECT_TRUE(frames);
    if (!frames) return out;
    for (const StoredFrame& f : *frames) {
      if (f.actor == actor) out.push_back(f.seq);
    }
    return out;
  }
};

TEST_F(SyncFramesTest, ARepeatedCoordinateKeepsTheFirstBytes) {
  insert(7, 1, "first");
  // The repeat is ignored, not refused: the helper asserts success for it too.
  insert(7, 1, "second");
  auto frames = db_.page_frames(vault_, kRegistry);
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(*frames, (std::vector<StoredFrame>{{7, 1, bytes_of("first")}}));
}

TEST_F(SyncFramesTest, NoFrameGivenWritesNothingAndAFrameNeedsATransaction) {
  // An absent row is a successful no-op, so a caller can pass on an optional frame without testing
  // it first.
  auto none = db_.run(vault_, SyncDb::Access::Write,
                      [](sqlite::Connection& conn) { return sync::insert_frame_row(conn, std::nullopt); });
  ASSERT_TRUE(none);
  // The same call as the helper's, but under WriteEach instead of Write. It has to be refused, and
  // the empty listing below shows that the row did not slip in before the error.
  auto outside = db_.run(vault_, SyncDb::Access::WriteEach, [](sqlite::Connection& conn) {
    return sync::insert_frame_row(conn, RegistryFrameRow{1, 1, bytes_of("x")});
  });
  EXPECT_FALSE(outside);
  auto frames = db_.page_frames(vault_, kRegistry);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
}

TEST_F(SyncFramesTest, TheTopActorRoundTripsAndListsBeforeActorOne) {
  insert(1, 2, "b");
  insert(kTopActor, 5, "z");
  insert(1, 1, "a");
  auto frames = db_.page_frames(vault_, kRegistry);
  ASSERT_TRUE(frames) << frames.error().message();
  // Actors sort as signed numbers, so the top actor, stored as -1, precedes actor 1. Within actor
  // 1 the seqs are ascending although 2 was inserted first.
  EXPECT_EQ(*frames, (std::vector<StoredFrame>{{kTopActor, 5, bytes_of("z")}, {1, 1, bytes_of("a")}, {1, 2, bytes_of("b")}}));
  // The actor is matched by its exact bits, so the top actor can be queried like any other.
  auto after = db_.frames_after(vault_, kRegistry, kTopActor, 0, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<Bytes>{bytes_of("z")});
}

TEST_F(SyncFramesTest, EachActorsSeqsListInUnsignedOrderAcrossTwoToTheSixtyThree) {
  constexpr std::uint64_t kHigh = 1ULL << 63;
  // The order of insertion is mixed, so the expected order cannot come from the order of arrival.
  // Plain signed sorting would give 2^63, 2^63 + 1, 1, 5.
  for (std::uint64_t seq : std::initializer_list<std::uint64_t>{kHigh + 1, 5, kHigh, 1}) insert(2, seq, "x");
  for (std::uint64_t seq : std::initializer_list<std::uint64_t>{kHigh, 3}) insert(4, seq, "y");
  insert(3, 7, "z");
  EXPECT_EQ(seqs_of(2), (std::vector<std::uint64_t>{1, 5, kHigh, kHigh + 1}));
  EXPECT_EQ(seqs_of(3), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(seqs_of(4), (std::vector<std::uint64_t>{3, kHigh}));
  auto frames = db_.page_frames(vault_, kRegistry);
  ASSERT_TRUE(frames);
  std::vector<std::uint64_t> actors;
  for (const StoredFrame& f : *frames) actors.push_back(f.actor);
  // Each actor's rows stay together: those from 2^63 up must be handed over before the walk moves
  // on to the next actor.
  EXPECT_EQ(actors, (std::vector<std::uint64_t>{2, 2, 2, 2, 3, 4, 4}));
}

TEST_F(SyncFramesTest, AVisitorsFailureStopsTheWalkAndIsAnswered) {
  constexpr std::uint64_t kHigh = 1ULL << 63;
  for (std::uint64_t seq : std::initializer_list<std::uint64_t>{kHigh, 1, 2}) insert(2, seq, "x");
  insert(3, 1, "y");
  // A seq from 2^63 up is handed over after the actor's other rows, and can fail there too.
  for (const std::uint64_t failing_seq : {std::uint64_t{2}, kHigh}) {
    std::vector<std::uint64_t> seen;
    auto walked = db_.read(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      return sync::each_page_frame(conn, kRegistry, [&](StoredFrame&& f) -> Result<void> {
        // Recorded before the refusal, so the failing seq is the last one in the list.
        seen.push_back(f.seq);
        if (f.seq == failing_seq) return std::unexpected(AppError::sync("visitor refused"));
        return {};
      });
    });
    ASSERT_FALSE(walked) << failing_seq;
    EXPECT_EQ(walked.error().message(), AppError::sync("visitor refused").message());
    // The walk order is 1, 2, 2^63 and then actor 3's row. Refusing 2 must also drop the held-back
    // 2^63, and refusing 2^63 must keep actor 3's row from being visited.
    const std::vector<std::uint64_t> want =
        failing_seq == kHigh ? std::vector<std::uint64_t>{1, 2, kHigh} : std::vector<std::uint64_t>{1, 2};
    EXPECT_EQ(seen, want) << failing_seq;
  }
  // In groups, a refusal of a full group and of the last, short one alike.
  struct GroupCase {
    std::size_t group;
    int failing_call;
  };
  // Four frames are stored. In groups of 2, refusing the first call leaves the second pair
  // unvisited. In groups of 3, the second call carries only the one frame left over, and its
  // refusal must reach the caller as well.
  for (const GroupCase c : {GroupCase{2, 1}, GroupCase{3, 2}}) {
    int calls = 0;
    auto walked = db_.read(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      return sync::each_page_frame_group(conn, kRegistry, c.group,
                                         [&](std::span<const sync::StoredFrameView>) -> Result<void> {
                                           if (++calls == c.failing_call) {
                                             return std::unexpected(AppError::sync("visitor refused"));
                                           }
                                           return {};
                                         });
    });
    ASSERT_FALSE(walked) << c.group;
    EXPECT_EQ(walked.error().message(), AppError::sync("visitor refused").message());
    EXPECT_EQ(calls, c.failing_call) << c.group;
  }
}

TEST_F(SyncFramesTest, AnUnreadableRowFailsAGroupWalkAfterTheRowsBeforeItWereHandedOver) {
  insert(2, 1, "one");
  insert(2, 2, "two");
  // Stores text where a blob belongs, which insert_frame_row cannot do because it takes bytes.
  auto text = db_.run(vault_, SyncDb::Access::Write, [](sqlite::Connection& conn) {
    return conn.exec("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (zeroblob(16), 2, 3, 'not bytes')");
  });
  ASSERT_TRUE(text) << text.error().message();
  // Follows the unreadable row in seq order, so it must not be among the rows seen.
  insert(2, 4, "four");
  std::vector<std::uint64_t> seen;
  auto walked = db_.read(vault_, [&](sqlite::Connection& conn) -> Result<void> {
    // The group of 8 is larger than the number of rows, so seqs 1 and 2 are still waiting in an
    // unfilled group when seq 3 fails. They have to be handed over before the error is returned.
    return sync::each_page_frame_group(conn, kRegistry, 8, [&](std::span<const sync::StoredFrameView> rows) {
      for (const auto& f : rows) seen.push_back(f.seq);
      return Result<void>();
    });
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(sqlite::primary_code_of(walked.error()), sqlite::kMismatch);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(SyncFramesTest, TheViewWalkHandsEachFrameItsOwnBytesInTheSameOrder) {
  constexpr std::uint64_t kHigh = 1ULL << 63;
  // Held-back rows of seq 2^63 and up are handed over after the statement stepped past them, so
  // their bytes must be their own, not the store's buffer of a later row.
  insert(2, kHigh + 1, "two-high-1");
  insert(2, 1, "two-1");
  insert(2, kHigh, "two-high");
  insert(3, 4, "three-4");
  insert(5, kHigh, "five-high");
  // A frame without bytes is still a frame and must be visited like the rest.
  insert(5, 9, "");
  std::vector<StoredFrame> viewed;
  auto walked = db_.read(vault_, [&](sqlite::Connection& conn) -> Result<void> {
    return sync::each_page_frame_view(conn, kRegistry, [&](const sync::StoredFrameView& f) -> Result<void> {
      // Copied inside the visitor, since the view does not own its bytes and need not outlive the
      // call.
      viewed.push_back(StoredFrame{f.actor, f.seq, Bytes(f.frame.begin(), f.frame.end())});
      return {};
    });
  });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(viewed, (std::vector<StoredFrame>{{2, 1, bytes_of("two-1")},
                                              {2, kHigh, bytes_of("two-high")},
                                              {2, kHigh + 1, bytes_of("two-high-1")},
                                              {3, 4, bytes_of("three-4")},
                                              {5, 9, bytes_of("")},
                                              {5, kHigh, bytes_of("five-high")}}));
  auto owned = db_.page_frames(vault_, kRegistry);
  ASSERT_TRUE(owned);
  // The owning read and the view walk must not differ in order or bytes.
  EXPECT_EQ(*owned, viewed);
  // In groups: the same frames in the same order, no group larger than asked, none empty.
  for (const std::size_t group : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{6}, std::size_t{50}}) {
    std::vector<StoredFrame> grouped;
    std::vector<std::size_t> sizes;
    auto walked_groups = db_.read(vault_, [&](sqlite::Connection& conn) -> Result<void> {
      return sync::each_page_frame_group(conn, kRegistry, group, [&](std::span<const sync::StoredFrameView> rows) {
        sizes.push_back(rows.size());
        for (const auto& f : rows) grouped.push_back(StoredFrame{f.actor, f.seq, Bytes(f.frame.begin(), f.frame.end())});
        return Result<void>();
      });
    });
    ASSERT_TRUE(walked_groups) << group;
    EXPECT_EQ(grouped, viewed) << group;
    // A group size of 0 is treated as 1, so the walk still moves forward.
    const std::size_t most = std::max<std::size_t>(group, 1);
    // Full groups come first and then the remainder, if there is one. Six frames in groups of 4
    // give sizes 4 and 2, groups of 6 give a single 6 with no empty group after it, and groups of
    // 50 give one short group of 6.
    std::vector<std::size_t> want(viewed.size() / most, most);
    if (viewed.size() % most != 0) want.push_back(viewed.size() % most);
    EXPECT_EQ(sizes, want) << group;
  }
}

TEST_F(SyncFramesTest, FramesAfterIsAscendingAndLimited) {
  for (std::uint64_t seq : {5, 3, 1, 4, 2}) insert(9, seq, "f" + std::to_string(seq));
  // Shares the page and a seq with actor 9's frames and must not turn up in the results.
  insert(8, 1, "other actor");
  struct Case {
    std::uint64_t after;
    std::int64_t limit;
    std::vector<std::string> frames;
  };
  // The lower bound is exclusive: after 3 the result starts at f4. The limit keeps the lowest
  // seqs, and a limit of 0 means no frames, not an unlimited read.
  for (const Case& c : {Case{0, 3, {"f1", "f2", "f3"}}, Case{3, 10, {"f4", "f5"}}, Case{5, 10, {}},
                        Case{0, 0, {}}}) {
    auto got = db_.frames_after(vault_, kRegistry, 9, c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<Bytes> want;
    for (const auto& f : c.frames) want.push_back(bytes_of(f));
    EXPECT_EQ(*got, want) << "after " << c.after << " limit " << c.limit;
  }
}

TEST_F(SyncFramesTest, PruningRemovesEachActorsFramesThroughItsBoundOnly) {
  for (std::uint64_t seq = 1; seq <= 66; ++seq) insert(0xA, seq, "a");
  for (std::uint64_t seq = 1; seq <= 3; ++seq) insert(0xB, seq, "b");
  // A vector without entries bounds no actor, so nothing is removed.
  ASSERT_TRUE(db_.prune_frames_through(vault_, vv({}), kRegistry));
  EXPECT_EQ(seqs_of(0xA).size(), 66u);

  // The bound is inclusive: of seqs 1 to 66, those through 64 go and 65 and 66 stay. Actor 0xB is
  // not named in the vector and keeps all three frames.
  ASSERT_TRUE(db_.prune_frames_through(vault_, vv({{0xA, 64}}), kRegistry));
  EXPECT_EQ(seqs_of(0xA), (std::vector<std::uint64_t>{65, 66}));
  EXPECT_EQ(seqs_of(0xB), (std::vector<std::uint64_t>{1, 2, 3}));
  // Another page's bound leaves this page alone.
  ASSERT_TRUE(db_.prune_frames_through(vault_, vv({{0xB, 64}}), page_id(1)));
  EXPECT_EQ(seqs_of(0xB), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(SyncFramesTest, AFrontierReadsBackAndItsAbsenceIsNone) {
  const PageId page = page_id(3);
  auto none = db_.frontier(vault_, page);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // An empty vector is a stored value of its own. It must read back as present and empty, distinct
  // from the absent row above.
  ASSERT_TRUE(db_.store_frontier(vault_, page, vv({})));
  auto empty = db_.frontier(vault_, page);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Storing again replaces the earlier vector. The top actor's entry checks that an id with all
  // bits set survives the encoding.
  ASSERT_TRUE(db_.store_frontier(vault_, page, vv({{1, 4}, {kTopActor, 9}})));
  auto stored = db_.frontier(vault_, page);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, vv({{1, 4}, {kTopActor, 9}}));

  // Bytes that do not decode must give an error; answering none would look like a page that never
  // had a frontier.
  exec_on(db_, vault_, "UPDATE sync_frontier SET vv = x'05'");
  auto bad = db_.frontier(vault_, page);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sync error: decode sync frontier: blob payload does not decode");
}

// A nested pair of blocks, with the second naming the first as its parent, and no floors, so that
// both blob versions can represent it.
sync_mappings::PageMapping sample_mapping() {
  sync_mappings::PageMapping mapping;
  mapping.base.push_back({sync_engine::BlockId{3}, "- one\n", "one", "bullet", std::nullopt});
  mapping.base.push_back({sync_engine::BlockId{4}, "  - two\n", "two", "bullet", sync_engine::BlockId{3}});
  return mapping;
}

TEST_F(SyncFramesTest, BaselinesOfEitherVersionLoadAndOthersAreCorrupt) {
  const PageId page = page_id(0xab);
  auto none = db_.load_page_mapping(vault_, page);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  sync_mappings::PageMapping with_floors = sample_mapping();
  // A floor makes the round trip cover the part that only version 2 carries.
  with_floors.floors[sync_engine::ActorId{5}] = sync_engine::Hlc{10, 2};
  ASSERT_TRUE(db_.store_baseline(vault_, page, with_floors));
  auto loaded = db_.load_page_mapping(vault_, page);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, with_floors);

  // Version 1 has no floors: the version-2 bytes of a mapping without floors, less the empty count.
  Bytes v1 = sync_mappings::encode_mapping_baseline(sample_mapping());
  // The first byte holds the version.
  v1[0] = 1;
  v1.pop_back();
  Bytes v3 = v1;
  // Differs from the version 1 blob in the version byte alone, so the refusal below can only be
  // due to the version.
  v3[0] = 3;
  // Overwrites the blob that store_baseline wrote above, which is why that call has to come first.
  // The update has no WHERE clause, which is enough because this vault holds a single baseline
  // row.
  auto put = [&](const Bytes& blob) {
    auto r = db_.run(vault_, SyncDb::Access::Write, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare("UPDATE sync_baselines SET blob = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_blob(1, blob); !b) return b;
      return stmt->run();
    });
    ASSERT_TRUE(r);
  };
  put(v1);
  auto old = db_.load_page_mapping(vault_, page);
  ASSERT_TRUE(old) << old.error().message();
  // A version 1 blob loads as the same mapping with no floors.
  EXPECT_EQ(*old, sample_mapping());

  put(v3);
  auto refused = db_.load_page_mapping(vault_, page);
  ASSERT_FALSE(refused);
  // The message spells out the page id in hex, so the test uses an id made of one repeated byte.
  EXPECT_EQ(refused.error().message(),
            "sync error: corrupt page mapping for page abababababababababababababababab: unsupported blob version Some(3)");
  // The raw read does not decode, so it can still return a blob that load_page_mapping refuses.
  auto raw = db_.page_baseline(vault_, page);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, v3);  // a reader never repairs
}

}  // namespace
}  // namespace tovel::sync_testing
