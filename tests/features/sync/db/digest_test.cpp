/*
 * Checks how the vector of what an actor holds is put together from three stored sources: the
 * page's frontier, the actor's highest frame seq and the cut of a garbage-collection row.
 * decode_gc_cut is tested by itself on plain vectors. The fixture's helpers then fill the three
 * tables separately, so that page_digest_inputs, for the registry stream, and report_pages, for
 * every listed page, can be compared on the same rows. Both reads take the actor whose own entry
 * is to be worked out, and the other entries come from the frontier unchanged.
 */
#include "features/sync/db/digest.hpp"

#include <gtest/gtest.h>

#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

constexpr std::uint64_t kOther = 7;
constexpr PageId kRegistry = sync_protocol::kRegistryPageId;

class DigestTest : public RegistryTest {
 protected:
  // Inserts seqs 1 to `last` by SQL, so frames can exist without a frontier. The frame byte is a
  // filler, since these reads look at coordinates only. Actor and seq go in as decimal literals,
  // which SQLite keeps as integers only below 2^63.
  void frames_to(const PageId& page, std::uint64_t actor, std::uint64_t last) {
    for (std::uint64_t seq = 1; seq <= last; ++seq) {
      exec_on(db_, vault_,
              "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + blob_literal(page) + ", " +
                  std::to_string(actor) + ", " + std::to_string(seq) + ", x'00')");
    }
  }
  // A failed ASSERT in a helper returns from the helper alone, so the test goes on and fails at
  // its own checks too.
  void frontier(const PageId& page, const VersionVector& v) { ASSERT_TRUE(db_.store_frontier(vault_, page, v)); }
  void cut(const PageId& page, const VersionVector& v) {
    ASSERT_TRUE(put_gc_row(db_, vault_, page, v, VersionVector(), bytes_of("state")));
  }
};

TEST(DecodeGcCut, TheOwnEntryIsReplacedByTheGreaterOfStoredAndCut) {
  struct Case {
    VersionVector start;
    std::optional<std::uint64_t> highest;
    std::optional<VersionVector> cut;
    VersionVector want;
  };
  // Without a highest seq the start vector stands. A highest seq of 7 lowers an own entry of 9 to
  // 7, because it replaces the entry rather than raising it. Between a highest seq and a cut the
  // greater wins, 12 in either order. A cut that names only another actor adds nothing, and a
  // highest seq of 0 creates no entry.
  const Case cases[] = {
      {vv({{kActor, 9}}), std::nullopt, std::nullopt, vv({{kActor, 9}})},
      {vv({{kActor, 9}, {kOther, 2}}), 7, std::nullopt, vv({{kActor, 7}, {kOther, 2}})},
      {vv({}), 7, vv({{kActor, 12}}), vv({{kActor, 12}})},
      {vv({}), 12, vv({{kActor, 7}}), vv({{kActor, 12}})},
      {vv({{kActor, 3}}), std::nullopt, vv({{kOther, 12}}), vv({{kActor, 3}})},
      {vv({}), 0, vv({}), vv({})},
  };
  for (const Case& c : cases) {
    VersionVector v = c.start;
    std::optional<Bytes> encoded;
    if (c.cut) encoded = sync_protocol::encode_version_vector(*c.cut);
    ASSERT_TRUE(sync::decode_gc_cut(v, kActor, c.highest, encoded));
    EXPECT_EQ(v, c.want);
  }
  VersionVector kept = vv({{kActor, 5}});
  // The cut does not decode, so the highest seq of 9 must not be applied either: the vector keeps
  // its 5 and is never left half changed.
  auto bad = sync::decode_gc_cut(kept, kActor, 9, bytes_of(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("sync error: decode gc cut: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(kept, vv({{kActor, 5}}));
}

TEST_F(DigestTest, AnEmptyStoreHoldsNothing) {
  auto registry = sync::page_digest_inputs(db_, vault_, kActor);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_TRUE(registry->empty());
  auto pages = sync::report_pages(db_, vault_, kActor);
  ASSERT_TRUE(pages) << pages.error().message();
  EXPECT_TRUE(pages->empty());
}

TEST_F(DigestTest, PagesAreListedWithTheirHoldingVectors) {
  const PageId only_frames = page_id(1), cut_wins = page_id(2), frames_win = page_id(3), replaced = page_id(4),
               untouched = page_id(5), only_gc = page_id(6), others_only = page_id(7);
  // Each page isolates one combination of sources. This one has neither frontier nor cut, so the 7
  // comes from the frame rows.
  frames_to(only_frames, kActor, 7);
  // Own entry: frontier 9, frames up to 10, cut 12, so 12 is reported. The other actor's 3 is
  // taken from the frontier.
  frontier(cut_wins, vv({{kActor, 9}, {kOther, 3}}));
  cut(cut_wins, vv({{kActor, 12}}));
  frames_to(cut_wins, kActor, 10);
  frontier(frames_win, vv({{kActor, 9}, {kOther, 3}}));
  frames_to(frames_win, kActor, 10);
  // The frontier claims 9 but the stored frames end at 7, and the frames decide.
  frontier(replaced, vv({{kActor, 9}}));
  frames_to(replaced, kActor, 7);
  // There are no own frames here, so the frontier's 4 stands. The other actor's frames reach 5 but
  // do not raise its entry above the frontier's 2.
  frontier(untouched, vv({{kActor, 4}, {kOther, 2}}));
  frames_to(untouched, kOther, 5);
  // Only the own entry of a cut is used, so the other actor's 8 does not show up.
  cut(only_gc, vv({{kActor, 4}, {kOther, 8}}));
  // With neither frontier nor cut nor own frames, the page is not listed at all. The comparison of
  // whole maps below would catch an extra entry.
  frames_to(others_only, kOther, 3);

  auto pages = sync::report_pages(db_, vault_, kActor);
  ASSERT_TRUE(pages) << pages.error().message();
  const std::map<PageId, VersionVector> want{
      {only_frames, vv({{kActor, 7}})},
      {cut_wins, vv({{kActor, 12}, {kOther, 3}})},
      {frames_win, vv({{kActor, 10}, {kOther, 3}})},
      {replaced, vv({{kActor, 7}})},
      {untouched, vv({{kActor, 4}, {kOther, 2}})},
      {only_gc, vv({{kActor, 4}})},
  };
  EXPECT_EQ(*pages, want);
}

TEST_F(DigestTest, TheRegistryStreamIsReadAloneAndListedWithThePages) {
  frontier(kRegistry, vv({{kActor, 9}, {kOther, 1}}));
  cut(kRegistry, vv({{kActor, 12}}));
  frames_to(kRegistry, kActor, 10);
  frames_to(page_id(1), kActor, 2);
  auto registry = sync::page_digest_inputs(db_, vault_, kActor);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(*registry, vv({{kActor, 12}, {kOther, 1}}));
  auto pages = sync::report_pages(db_, vault_, kActor);
  ASSERT_TRUE(pages);
  // The listing must give the registry stream the same vector as the separate read.
  EXPECT_EQ(*pages, (std::map<PageId, VersionVector>{{kRegistry, *registry}, {page_id(1), vv({{kActor, 2}})}}));
  // Another actor's view of the same store.
  auto theirs = sync::page_digest_inputs(db_, vault_, kOther);
  ASSERT_TRUE(theirs);
  // This actor has no registry frames and no entry in the cut, so the frontier comes back
  // unchanged. The 12 that the cut holds for kActor is not applied in this view.
  EXPECT_EQ(*theirs, vv({{kActor, 9}, {kOther, 1}}));
}

TEST_F(DigestTest, OwnRegistryFramesWithoutAFrontier) {
  frames_to(kRegistry, kActor, 7);
  auto registry = sync::page_digest_inputs(db_, vault_, kActor);
  ASSERT_TRUE(registry);
  EXPECT_EQ(*registry, vv({{kActor, 7}}));
}

TEST_F(DigestTest, BadStoredValuesFailTheWholeRead) {
  struct Case {
    std::string sql;
    std::string registry_prefix;  // empty: the registry read succeeds
    std::string pages_prefix;
  };
  // A bad row of page 1 fails the page listing alone, while a bad registry row fails both reads,
  // since the listing includes the registry stream.
  const Case cases[] = {
      {"INSERT INTO sync_frontier (page, vv) VALUES (" + blob_literal(page_id(1)) + ", x'')", "", "sync error: decode page frontier: "},
      {"INSERT INTO sync_frontier (page, vv) VALUES (zeroblob(16), x'')", "sync error: decode registry frontier: ",
       "sync error: decode page frontier: "},
      {"INSERT INTO sync_gc (page, cut, floor, state) VALUES (zeroblob(16), x'ff', x'00', x'00')", "sync error: decode gc cut: ",
       "sync error: decode gc cut: "},
      {"INSERT INTO sync_frontier (page, vv) VALUES (zeroblob(15), x'00')", "",
       "io error: page_registry.page_id is not 16 bytes"},
  };
  for (const Case& c : cases) {
    exec_on(db_, vault_, "DELETE FROM sync_frontier; DELETE FROM sync_gc;");
    // A good row beside the bad one: the listing has to fail as a whole rather than answer with
    // this page only.
    frontier(page_id(2), vv({{kActor, 1}}));
    exec_on(db_, vault_, c.sql);
    auto registry = sync::page_digest_inputs(db_, vault_, kActor);
    if (c.registry_prefix.empty()) {
      EXPECT_TRUE(registry) << c.sql;
    } else {
      ASSERT_FALSE(registry) << c.sql;
      EXPECT_EQ(registry.error().message().rfind(c.registry_prefix, 0), 0u) << registry.error().message();
    }
    auto pages = sync::report_pages(db_, vault_, kActor);
    ASSERT_FALSE(pages) << c.sql;
    EXPECT_EQ(pages.error().message().rfind(c.pages_prefix, 0), 0u) << pages.error().message();
  }
}

}  // namespace
}  // namespace tovel::sync_testing
