#pragma once
// Per-actor frame hashes above a compaction floor, summarised as merkle roots so
// that two holders of a stream can find where they differ without the frames.

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

inline constexpr std::size_t kLeafWindow = 64;

// Labels of merkle hashing; fixed once, identical on every device.
inline constexpr std::string_view kMerkleLeafLabel = "tovel-merkle-leaf-v1";
inline constexpr std::string_view kMerkleNodeLabel = "tovel-merkle-node-v1";
inline constexpr std::string_view kMerkleEmptyLabel = "tovel-merkle-empty-v1";

struct MerkleTree {
  std::vector<Hash> leaves;  // frame hashes above the base, in sequence order
  std::uint64_t base = 0;    // compaction floor, a multiple of 64
  std::uint64_t end() const { return base + leaves.size(); }
};

struct MerkleSummary {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  Hash root{};
  friend bool operator==(const MerkleSummary&, const MerkleSummary&) = default;
};

using MerkleSummaries = std::map<ActorId, MerkleSummary>;

struct MerkleError {
  std::string message;
};

Hash merkle_empty_root();
Hash merkle_leaf(std::span<const Hash> window);
Hash merkle_node(const Hash& left, const Hash& right);
// The leaf hashes of a list of frame hashes: ceil(n / window) of them.
std::vector<Hash> merkle_leaves(std::span<const Hash> hashes, std::size_t window = kLeafWindow);
// The root over leaf hashes; the empty root when there are none.
Hash merkle_root(std::span<const Hash> leaves);
// The root of a tree's frame hashes (leaves first, then the root over them).
Hash merkle_tree_root(std::span<const Hash> hashes);

class MerkleForest {
 public:
  // Appends the hash of frame `seq`, which must be the tree's end + 1.
  void append(ActorId actor, std::uint64_t seq, ByteView frame);
  // Sets the compaction floor of an empty tree (a multiple of 64).
  void set_base(ActorId actor, std::uint64_t base);
  std::uint64_t base_of(ActorId actor) const;
  std::uint64_t end_of(ActorId actor) const;
  // Memory held: 64 bytes per tree plus 32 per allocated hash slot.
  std::size_t byte_size() const;
  // One actor per tree that is not empty with base 0, ascending.
  MerkleSummaries summaries() const;
  // The frame hashes of sequence numbers start + 1 .. start + 64 that the tree holds.
  std::expected<std::vector<Hash>, MerkleError> leaf_window(ActorId actor, std::uint64_t start) const;

  const std::map<ActorId, MerkleTree>& trees() const { return trees_; }

 private:
  std::map<ActorId, MerkleTree> trees_;
};

// Actors present in only one map or whose records differ, ascending.
std::vector<ActorId> merkle_diff_actors(const MerkleSummaries& left, const MerkleSummaries& right);

}  // namespace tovel::sync_protocol
