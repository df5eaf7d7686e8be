/*
 * Tests the bookkeeping that tells two replicas where they differ. Version vectors hold the last
 * sequence number per actor, and the Merkle forest holds frame hashes per actor, grouped 64 to a
 * leaf and folded into one root. Both accept an actor's entries only in unbroken order and end the
 * process on a gap, which the death tests check by message. Summaries built from the forest are
 * then compared to find the actors whose frames differ.
 */
#include <gtest/gtest.h>

#include "components/sync_protocol/merkle.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {
namespace {

// Two bytes of n are hashed, low byte first, so hashes are distinct for n below 65536.
Hash frame_hash(std::uint64_t n) {
  Bytes b{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  return sha256(b);
}

std::vector<Hash> hashes(std::size_t n) {
  std::vector<Hash> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(frame_hash(i));
  return out;
}

TEST(VersionVector, RecordsInOrderAndEncodesAscending) {
  VersionVector v;
  v.record(7, 1);
  EXPECT_EQ(v.get(7), 1u);
  EXPECT_FALSE(v.get(8));
  // The next number for actor 7 is 2, so 3 would leave a gap. An actor not yet seen counts as
  // being at 0 and must start with 1.
  EXPECT_DEATH(v.record(7, 3), "version vector recorded out of order: actor 7 at 1, got 3");
  EXPECT_DEATH(v.record(9, 2), "version vector recorded out of order: actor 9 at 0, got 2");

  VersionVector w;
  w.record(3, 1);
  for (std::uint64_t s = 2; s <= 5; ++s) w.record(3, s);
  w.record(1, 1);
  w.record(1, 2);
  // The count 2 comes first, then actor 1 at 2 and actor 3 at 5. Actor 3 was recorded first but
  // still sorts second. The total is 2 + 5 = 7.
  EXPECT_EQ(encode_version_vector(w), (Bytes{2, 1, 2, 3, 5}));
  EXPECT_EQ(w.total(), 7u);
  EXPECT_EQ(encode_version_vector(VersionVector{}), Bytes{0});
}

TEST(VersionVector, DecodeKeepsLastOfRepeatedActorAndRefusesJunk) {
  // A count of three, then the pairs 5 at 1, 2 at 9 and 5 at 4. The later pair for actor 5
  // replaces the earlier one, leaving two entries.
  auto v = decode_version_vector(Bytes{3, 5, 1, 2, 9, 5, 4});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get(5), 4u);
  EXPECT_EQ(v->get(2), 9u);
  EXPECT_EQ(v->entries().size(), 2u);
  EXPECT_FALSE(decode_version_vector(Bytes{}));
  // The count promises one pair, but the input ends after the actor.
  EXPECT_FALSE(decode_version_vector(Bytes{1, 5}));
  EXPECT_FALSE(decode_version_vector(Bytes{0, 0}));  // trailing byte
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The largest number plus 1 would wrap round to 0 in a plain sum.
  VersionVector big = VersionVector::from_map({{max, max}, {0, 1}});
  EXPECT_EQ(decode_version_vector(encode_version_vector(big)), big);
  EXPECT_EQ(big.total(), max);  // saturates
  EXPECT_EQ(big.entries().rbegin()->first, max);  // the largest actor sorts last
}

TEST(VersionVector, JoinKeepsTheLargerPerActorAndCoversComparesEveryActorOfTheOther) {
  VersionVector target = VersionVector::from_map({{1, 10}, {2, 5}, {4, 1}});
  // Actor 1 rises to 12, actor 2 keeps its 5 over 3, actor 3 is added and actor 4 is left alone.
  join_version_vectors(target, VersionVector::from_map({{1, 12}, {2, 3}, {3, 7}}));
  EXPECT_EQ(target, VersionVector::from_map({{1, 12}, {2, 5}, {3, 7}, {4, 1}}));

  const VersionVector stored = VersionVector::from_map({{1, 10}, {2, 5}});
  EXPECT_TRUE(covers(VersionVector::from_map({{1, 10}, {2, 5}}), stored));
  EXPECT_TRUE(covers(VersionVector::from_map({{1, 11}, {2, 5}, {9, 1}}), stored));
  // Being ahead on actor 1 does not make up for having 3 of the 5 stored for actor 2.
  EXPECT_FALSE(covers(VersionVector::from_map({{1, 12}, {2, 3}}), stored));
  EXPECT_FALSE(covers(VersionVector::from_map({{1, 12}}), stored));
  // A missing actor reads as 0, which is enough to cover an entry of 0.
  EXPECT_TRUE(covers(VersionVector{}, VersionVector::from_map({{1, 0}})));
}

TEST(Merkle, RootShapes) {
  const Hash empty = merkle_empty_root();
  EXPECT_EQ(merkle_tree_root({}), empty);

  // 64 hashes fill exactly one leaf, and a single leaf is itself the root.
  auto h64 = hashes(64);
  auto leaves64 = merkle_leaves(h64);
  ASSERT_EQ(leaves64.size(), 1u);
  EXPECT_EQ(merkle_tree_root(h64), leaves64[0]);

  // The 65th hash opens a second leaf that holds it alone, with no padding.
  auto h65 = hashes(65);
  auto leaves65 = merkle_leaves(h65);
  ASSERT_EQ(leaves65.size(), 2u);
  EXPECT_EQ(leaves65[1], merkle_leaf(std::span<const Hash>(h65).subspan(64)));
  EXPECT_EQ(merkle_tree_root(h65), merkle_node(leaves65[0], leaves65[1]));

  // 130 hashes give leaves of 64, 64 and 2. The odd third leaf has no partner, so it goes up
  // unchanged and joins at the next level.
  auto h130 = hashes(130);
  auto leaves = merkle_leaves(h130);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(merkle_root(leaves), merkle_node(merkle_node(leaves[0], leaves[1]), leaves[2]));
  // Order matters.
  EXPECT_NE(merkle_node(leaves[0], leaves[1]), merkle_node(leaves[1], leaves[0]));
}

TEST(MerkleForest, AppendBaseAndSummaries) {
  MerkleForest f;
  const Bytes frame{1, 2, 3};
  // A base of 128, two full leaves, stands for frames whose hashes are not held. The next frame to
  // append is therefore 129.
  f.set_base(5, 128);
  f.append(5, 129, frame);
  EXPECT_EQ(f.base_of(5), 128u);
  EXPECT_EQ(f.end_of(5), 129u);
  EXPECT_EQ(f.end_of(6), 0u);
  EXPECT_EQ(f.trees().at(5).leaves[0], sha256(frame));

  MerkleForest g;
  g.set_base(1, 128);
  g.set_base(2, 0);
  auto s = g.summaries();
  ASSERT_EQ(s.size(), 1u);  // base 0 with no hashes is left out
  // With nothing after the base, base and end are both 128 and the root is that of an empty tree.
  EXPECT_EQ(s.at(1), (MerkleSummary{128, 128, merkle_empty_root()}));

  // EXPECT_DEATH runs its statement in a child process, so f and g stay as they were for the
  // checks that follow.
  EXPECT_DEATH(g.set_base(3, 100), "a tree base must be leaf-aligned");
  EXPECT_DEATH(f.set_base(5, 64), "a base is established only on an empty tree \\(actor 5\\)");
  EXPECT_DEATH(f.append(5, 131, frame), "forest appended out of order: actor 5 at 129, got 131");
  EXPECT_GE(f.byte_size(), 64u + 32u);
}

TEST(MerkleForest, LeafWindowsAndDiff) {
  MerkleForest f;
  // 100 frames make one full leaf of 64 and a second of 36.
  for (std::uint64_t s = 1; s <= 100; ++s) f.append(4, s, Bytes{static_cast<std::uint8_t>(s)});
  auto w0 = f.leaf_window(4, 0);
  ASSERT_TRUE(w0);
  EXPECT_EQ(w0->size(), 64u);
  auto w1 = f.leaf_window(4, 64);
  ASSERT_TRUE(w1);
  ASSERT_EQ(w1->size(), 36u);
  // Offsets count the frames before the window, so offset 64 starts with frame 65.
  EXPECT_EQ(w1->front(), sha256(Bytes{65}));
  auto bad = f.leaf_window(4, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "a leaf window must start leaf-aligned, got 10");

  MerkleForest g;
  // Only frame 70 differs, which changes the second leaf and so the root for actor 4. Actor 9
  // exists in g alone and must be reported too.
  for (std::uint64_t s = 1; s <= 100; ++s) g.append(4, s, Bytes{static_cast<std::uint8_t>(s == 70 ? 0 : s)});
  g.append(9, 1, Bytes{1});
  EXPECT_TRUE(merkle_diff_actors(f.summaries(), f.summaries()).empty());
  EXPECT_EQ(merkle_diff_actors(f.summaries(), g.summaries()), (std::vector<ActorId>{4, 9}));
}

}  // namespace
}  // namespace tovel::sync_protocol
