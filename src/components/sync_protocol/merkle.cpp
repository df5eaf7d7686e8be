/*
 * Keeps a list of frame hashes for each actor and condenses it into a merkle root, so two holders
 * can compare streams cheaply. Frames enter through append; summaries gives base, end and root per
 * actor, merkle_diff_actors finds the actors whose summaries differ, and leaf_window then hands
 * out the frame hashes of one window. A tree's `leaves` are single frame hashes, whereas a merkle
 * leaf hashes up to 64 of them.
 */
#include "components/sync_protocol/merkle.hpp"

#include <algorithm>
#include <limits>

#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {

Hash merkle_empty_root() { return Sha256().update(kMerkleEmptyLabel).finish(); }

// Leaves, nodes and the empty root start with different labels, so a leaf's input cannot pass for
// a node's.
Hash merkle_leaf(std::span<const Hash> window) {
  Sha256 h;
  h.update(kMerkleLeafLabel);
  for (const Hash& frame : window) h.update(frame);
  return h.finish();
}

Hash merkle_node(const Hash& left, const Hash& right) {
  return Sha256().update(kMerkleNodeLabel).update(left).update(right).finish();
}

std::vector<Hash> merkle_leaves(std::span<const Hash> hashes, std::size_t window) {
  if (window == 0) contract_fault("a merkle leaf window must not be empty");
  std::vector<Hash> out;
  out.reserve((hashes.size() + window - 1) / window);
  // The last window may be short: 100 hashes with a window of 64 give (100 + 63) / 64 = 2 leaves,
  // over 64 and 36 hashes.
  for (std::size_t i = 0; i < hashes.size(); i += window) {
    out.push_back(merkle_leaf(hashes.subspan(i, std::min(window, hashes.size() - i))));
  }
  return out;
}

Hash merkle_root(std::span<const Hash> leaves) {
  if (leaves.empty()) return merkle_empty_root();
  std::vector<Hash> level(leaves.begin(), leaves.end());
  // Each round pairs neighbours from the left: 5 leaves become 3, then 2, then 1. A single leaf is
  // returned as the root without another hash.
  while (level.size() > 1) {
    std::vector<Hash> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(merkle_node(level[i], level[i + 1]));
    // An odd node is carried up unchanged, not paired with itself.
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

Hash merkle_tree_root(std::span<const Hash> hashes) {
  if (hashes.empty()) return merkle_empty_root();
  return merkle_root(merkle_leaves(hashes));
}

void MerkleForest::append(ActorId actor, std::uint64_t seq, ByteView frame) {
  MerkleTree& tree = trees_[actor];
  const std::uint64_t end = tree.end();
  // The test for the maximum comes first because end + 1 would wrap to 0 there. A new tree takes
  // sequence number 1 first; one with base 128 takes 129.
  if (end == std::numeric_limits<std::uint64_t>::max() || seq != end + 1) {
    contract_fault("forest appended out of order: actor " + std::to_string(actor) + " at " + std::to_string(end) +
                   ", got " + std::to_string(seq));
  }
  tree.leaves.push_back(sha256(frame));
}

void MerkleForest::set_base(ActorId actor, std::uint64_t base) {
  if (base % kLeafWindow != 0) contract_fault("a tree base must be leaf-aligned");
  MerkleTree& tree = trees_[actor];
  // Moving the base under existing hashes would shift the sequence number each one stands for, as
  // that follows from base and position.
  if (tree.base != 0 || !tree.leaves.empty()) {
    contract_fault("a base is established only on an empty tree (actor " + std::to_string(actor) + ")");
  }
  tree.base = base;
}

std::uint64_t MerkleForest::base_of(ActorId actor) const {
  // Uses find rather than [] so that asking about an unknown actor does not create a tree.
  auto it = trees_.find(actor);
  return it == trees_.end() ? 0 : it->second.base;
}

std::uint64_t MerkleForest::end_of(ActorId actor) const {
  auto it = trees_.find(actor);
  return it == trees_.end() ? 0 : it->second.end();
}

std::size_t MerkleForest::byte_size() const {
  std::size_t size = 0;
  // Counts capacity, not size: a tree with 64 slots allocated counts 64 + 32 * 64 = 2112 bytes
  // however few are filled.
  for (const auto& [actor, tree] : trees_) size += 64 + 32 * tree.leaves.capacity();
  return size;
}

MerkleSummaries MerkleForest::summaries() const {
  MerkleSummaries out;
  for (const auto& [actor, tree] : trees_) {
    // An empty tree above base 0 is still listed, with the empty root, since its base tells the
    // other side about the floor.
    if (tree.base == 0 && tree.leaves.empty()) continue;
    out.emplace(actor, MerkleSummary{tree.base, tree.end(), merkle_tree_root(tree.leaves)});
  }
  return out;
}

std::expected<std::vector<Hash>, MerkleError> MerkleForest::leaf_window(ActorId actor, std::uint64_t start) const {
  if (start % kLeafWindow != 0) {
    return std::unexpected(MerkleError{"a leaf window must start leaf-aligned, got " + std::to_string(start)});
  }
  std::vector<Hash> out;
  auto it = trees_.find(actor);
  // An unknown actor gives an empty list, not an error, as does a window wholly below the base or
  // past the end.
  if (it == trees_.end()) return out;
  const MerkleTree& tree = it->second;
  // Sequence number s sits at index s - base - 1; the window covers start + 1 .. start + 64.
  const std::uint64_t first = std::max(start, tree.base);
  // Caps at the maximum instead of wrapping when start is within 64 of it.
  const std::uint64_t last = start > std::numeric_limits<std::uint64_t>::max() - kLeafWindow
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : start + kLeafWindow;
  // Here s is one less than the sequence number, so the index is s - base. With base 64 and 100
  // hashes the end is 164; start 128 gives s from 128 to 163, indexes 64 to 99, 36 hashes.
  for (std::uint64_t s = first; s < last && s < tree.end(); ++s) out.push_back(tree.leaves[s - tree.base]);
  return out;
}

std::vector<ActorId> merkle_diff_actors(const MerkleSummaries& left, const MerkleSummaries& right) {
  std::vector<ActorId> out;
  auto l = left.begin();
  auto r = right.begin();
  // Walks both sorted maps in step, always advancing the smaller actor. Left {1, 2} and right {2,
  // 3} with equal records for 2 give 1 and 3.
  while (l != left.end() || r != right.end()) {
    if (r == right.end() || (l != left.end() && l->first < r->first)) {
      out.push_back((l++)->first);
    } else if (l == left.end() || r->first < l->first) {
      out.push_back((r++)->first);
    } else {
      if (!(l->second == r->second)) out.push_back(l->first);
      ++l;
      ++r;
    }
  }
  return out;
}

}  // namespace tovel::sync_protocol
