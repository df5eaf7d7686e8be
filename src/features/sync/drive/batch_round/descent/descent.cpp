/*
 * Finds where a page's local merkle forest and the relay's summary disagree, and decides whether
 * the difference can be explained. The first step builds the question for the relay and keeps the
 * bases it asked from; the second needs those same bases, along with the same forest and summary,
 * because it works out the divergent actors again. It checks the answer for each of them, turns
 * differing leaves into seq ranges, and accepts only seqs this device holds beyond the relay's
 * end. Nothing is written here: the result is success or an error.
 */
#include "features/sync/drive/batch_round/descent/descent.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::ActorId;
using sync_protocol::Hash;
using sync_protocol::kLeafWindow;
using sync_protocol::MerkleForest;
using sync_protocol::MerkleSummaries;
using sync_protocol::MerkleSummary;

constexpr std::string_view kTarget = "tovel::sync::descent";

std::optional<MerkleSummary> entry_of(const MerkleSummaries& summaries, ActorId actor) {
  const auto it = summaries.find(actor);
  if (it == summaries.end()) return std::nullopt;
  return it->second;
}

std::uint64_t base_or_zero(const std::optional<MerkleSummary>& entry) { return entry ? entry->base : 0; }
std::uint64_t end_or_zero(const std::optional<MerkleSummary>& entry) { return entry ? entry->end : 0; }

// The last seq both sides hold; 0 when either lacks the actor, which leaves no window to compare.
std::uint64_t shared_end_of(const std::optional<MerkleSummary>& local, const std::optional<MerkleSummary>& relay) {
  return local && relay ? std::min(local->end, relay->end) : 0;
}

// The local frame hashes of seqs in (max(asked, base), min(shared_end, end)], as leaves of 64.
std::vector<Hash> local_leaves(const MerkleForest& forest, ActorId actor, std::uint64_t asked, std::uint64_t shared_end) {
  const auto it = forest.trees().find(actor);
  if (it == forest.trees().end()) return {};
  const sync_protocol::MerkleTree& tree = it->second;
  const std::uint64_t first = std::max(asked, tree.base);
  const std::uint64_t last = std::min(shared_end, tree.end());
  if (first >= last) return {};
  // The tree's hash at index i belongs to seq base + i + 1. With base 64, asked 64 and a shared
  // end of 200, this copies 136 hashes, which make leaves of 64, 64 and 8.
  const auto begin = tree.leaves.begin() + static_cast<std::ptrdiff_t>(first - tree.base);
  const std::vector<Hash> hashes(begin, begin + static_cast<std::ptrdiff_t>(last - first));
  return sync_protocol::merkle_leaves(hashes, kLeafWindow);
}

// Seqs from first to last, both included.
struct DivergenceRange {
  ActorId actor = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

}  // namespace

MerkleSummaries relay_merkle_summaries(const batch::Summary& summary) {
  MerkleSummaries out;
  for (const auto& [actor, entry] : summary.actors) out[actor] = MerkleSummary{entry.first, entry.second, entry.digest};
  return out;
}

// None when no actor differs, so the caller has nothing to ask.
std::optional<DescentLeg> build_descent_leg(const PageId& page, const MerkleForest& forest,
                                            const batch::Summary& relay_summary) {
  const MerkleSummaries relay = relay_merkle_summaries(relay_summary);
  const std::vector<ActorId> divergent = sync_protocol::merkle_diff_actors(forest.summaries(), relay);
  if (divergent.empty()) return std::nullopt;
  VersionVector::Map want;
  VersionVector::Map from;
  for (const ActorId actor : divergent) {
    want[actor] = forest.end_of(actor);
    // Neither side has frame hashes at or below its own base, so the comparison starts at the
    // higher one: bases 64 and 192 give 192.
    from[actor] = std::max(forest.base_of(actor), base_or_zero(entry_of(relay, actor)));
  }
  DescentLeg out;
  out.leg.page = page;
  out.from = VersionVector::from_map(from);
  out.leg.descent = batch::DescentAsk{VersionVector::from_map(std::move(want)), out.from};
  return out;
}

Result<void> repair_divergent_page(const MerkleForest& forest, const batch::Summary& relay_summary,
                                   const VersionVector& from, const std::optional<batch::DescentResult>& answer) {
  // An answer is required even if the summaries differ only by local surplus.
  if (!answer) return std::unexpected(AppError::sync("relay omitted the descent leg for a divergent page"));
  const MerkleSummaries local = forest.summaries();
  const MerkleSummaries relay = relay_merkle_summaries(relay_summary);
  const std::vector<ActorId> divergent = sync_protocol::merkle_diff_actors(local, relay);

  std::map<ActorId, std::vector<Hash>> mine;
  for (const ActorId actor : divergent) {
    const std::uint64_t shared_end = shared_end_of(entry_of(local, actor), entry_of(relay, actor));
    const std::uint64_t asked = from.get(actor).value_or(0);
    const std::uint64_t relay_base = answer->bases.get(actor).value_or(0);
    if (relay_base != asked) {
      // The relay compacted under the exchange: nothing can be concluded this time.
      log::debug(kTarget, "descent degraded: relay truncated mid-exchange",
                 {{"actor", actor}, {"asked", asked}, {"relay_base", relay_base}});
      // This ends the check for the whole page as a success, including actors not yet looked at.
      return {};
    }
    // The window count is rounded up so that a partial last window counts: from 64 to 200 is 136
    // seqs, hence 3 leaves. An empty shared window expects 0.
    const std::uint64_t expected = shared_end > asked ? (shared_end - asked + kLeafWindow - 1) / kLeafWindow : 0;
    const auto leaves = answer->leaves.find(actor);
    // An actor with no shared window still needs an entry, though an empty one; the lookup with
    // at() further down relies on it.
    if (leaves == answer->leaves.end()) {
      return std::unexpected(AppError::sync("relay omitted leaf hashes for divergent actor " + std::to_string(actor)));
    }
    if (leaves->second.size() != expected) {
      return std::unexpected(AppError::sync("relay returned " + std::to_string(leaves->second.size()) +
                                            " leaf hashes for actor " + std::to_string(actor) + ", expected " +
                                            std::to_string(expected) + " over the shared window (" +
                                            std::to_string(asked) + ", " + std::to_string(shared_end) + "]"));
    }
    // Leaf k covers a fixed run of seqs from the base, so both sides must cut their windows at the
    // same multiples for the hashes to be comparable.
    if (asked % kLeafWindow != 0) {
      return std::unexpected(AppError::sync("local descent base for actor " + std::to_string(actor) +
                                            ": a leaf window must start leaf-aligned, got " + std::to_string(asked)));
    }
    mine[actor] = local_leaves(forest, actor, asked, shared_end);
  }

  std::vector<DivergenceRange> ranges;
  for (const ActorId actor : divergent) {
    const auto local_entry = entry_of(local, actor);
    const auto relay_entry = entry_of(relay, actor);
    // The higher base again, the rule the request used, so that window k here lines up with leaf k
    // in both lists.
    const std::uint64_t start = std::max(base_or_zero(local_entry), base_or_zero(relay_entry));
    const std::uint64_t local_end = end_or_zero(local_entry);
    const std::uint64_t relay_end = end_or_zero(relay_entry);
    const std::uint64_t shared_end = shared_end_of(local_entry, relay_entry);
    const std::vector<Hash>& ours = mine[actor];
    const std::vector<Hash>& theirs = answer->leaves.at(actor);
    for (std::uint64_t k = 0, s = start; s < shared_end; ++k, s += kLeafWindow) {
      // A window either list lacks counts as differing: the lists are never read past their ends.
      const bool same = k < ours.size() && k < theirs.size() && ours[k] == theirs[k];
      // A leaf only tells that something in its window differs, so the whole window is recorded,
      // clipped to the shared end: with start 64 and shared end 200, a mismatch at k = 2 gives 193
      // to 200.
      if (!same) ranges.push_back({actor, s + 1, std::min(s + kLeafWindow, shared_end)});
    }
    // The tail only one side holds becomes its own range, separate from the shared windows. If one
    // side lacks the actor, the shared end is 0 and the range starts at 1.
    if (local_end != relay_end) ranges.push_back({actor, shared_end + 1, std::max(local_end, relay_end)});
  }

  // With a local end of 230 and a relay end of 200, the range 201 to 230 is passed over, but 193
  // to 200 is an error. So is a tail that only the relay holds. The first unexplained range is the
  // one reported.
  for (const DivergenceRange& range : ranges) {
    const std::uint64_t relay_end = end_or_zero(entry_of(relay, range.actor));
    const std::uint64_t local_end = forest.end_of(range.actor);
    // Only the device's own surplus beyond what the relay holds is explained.
    if (local_end >= relay_end && range.first > relay_end) continue;
    return std::unexpected(AppError::sync("relay history diverges from its own summary for device " +
                                          std::to_string(range.actor) + " at " + std::to_string(range.first) +
                                          "..=" + std::to_string(range.last) + " (a fork, corruption or omission)"));
  }
  return {};
}

}  // namespace tovel::sync
