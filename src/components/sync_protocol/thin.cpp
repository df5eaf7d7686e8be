/*
 * Selects history records to delete in two independent passes over the same entries. The first
 * drops revisions and checkpoints older than their page's latest forget, and checkpoints replaced
 * by a later one with the same id. The second groups old revisions and forgets by day or week and
 * drops revisions from the middle of each group. Both add to one ordered set, which removes
 * duplicates and sorts the result.
 */
#include "components/sync_protocol/thin.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace tovel::sync_protocol {
namespace {

// Records are ordered by (minted_at_ms, actor, seq); "latest" is the greatest.
bool earlier(const ThinEntry& a, const ThinEntry& b) {
  return std::tie(a.minted_at_ms, a.coordinate.actor, a.coordinate.seq) <
         std::tie(b.minted_at_ms, b.coordinate.actor, b.coordinate.seq);
}

struct BucketKey {
  PageId page;
  bool week;
  std::uint64_t number;
  friend auto operator<=>(const BucketKey&, const BucketKey&) = default;
};

}  // namespace

std::vector<HistoryCoordinate> thin_history(std::span<const ThinEntry> entries) {
  if (entries.empty()) return {};
  std::uint64_t newest = 0;
  for (const ThinEntry& e : entries) newest = std::max(newest, e.minted_at_ms);
  // Days are whole multiples of kDayMs, not 24-hour spans back from the newest record, so two
  // records a minute apart can fall on different days.
  const std::uint64_t anchor_day = newest / kDayMs;

  std::map<PageId, const ThinEntry*> latest_forget;
  std::map<std::pair<PageId, Id16>, const ThinEntry*> latest_checkpoint;
  std::map<std::pair<PageId, std::uint64_t>, const ThinEntry*> heads;
  // The maps hold pointers into the caller's span, and later steps compare those addresses to
  // recognise the chosen record itself.
  for (const ThinEntry& e : entries) {
    auto keep_latest = [&](auto& map, const auto& key) {
      auto [it, inserted] = map.emplace(key, &e);
      if (!inserted && earlier(*it->second, e)) it->second = &e;
    };
    switch (e.kind) {
      case ThinKind::Forget: keep_latest(latest_forget, e.page); break;
      case ThinKind::Checkpoint: keep_latest(latest_checkpoint, std::make_pair(e.page, e.checkpoint)); break;
      case ThinKind::Revision: keep_latest(heads, std::make_pair(e.page, e.coordinate.actor)); break;
      case ThinKind::Bind: break;
    }
  }

  std::set<HistoryCoordinate> doomed;
  for (const ThinEntry& e : entries) {
    if (e.kind != ThinKind::Revision && e.kind != ThinKind::Checkpoint) continue;
    auto forget = latest_forget.find(e.page);
    // The comparison is strict, so the forget record does not doom itself. Even an actor's latest
    // revision goes if it precedes the forget.
    if (forget != latest_forget.end() && earlier(e, *forget->second)) doomed.insert(e.coordinate);
    if (e.kind == ThinKind::Checkpoint && latest_checkpoint.at({e.page, e.checkpoint}) != &e) {
      doomed.insert(e.coordinate);
    }
  }

  std::map<BucketKey, std::vector<const ThinEntry*>> buckets;
  for (const ThinEntry& e : entries) {
    if (e.kind != ThinKind::Revision && e.kind != ThinKind::Forget) continue;
    const std::uint64_t day = e.minted_at_ms / kDayMs;
    const std::uint64_t age = anchor_day - day;  // the anchor is the newest, so never negative
    if (age <= 1) continue;
    // With the newest record on day 100, days 99 and 100 are left alone, days 70 to 98 get daily
    // buckets, and day 69 and earlier get weekly ones.
    if (age <= 30) {
      buckets[BucketKey{e.page, false, day}].push_back(&e);
    } else {
      buckets[BucketKey{e.page, true, e.minted_at_ms / kWeekMs}].push_back(&e);
    }
  }
  for (auto& [key, bucket] : buckets) {
    if (bucket.size() < 3) continue;
    std::sort(bucket.begin(), bucket.end(), [](const ThinEntry* a, const ThinEntry* b) { return earlier(*a, *b); });
    // The first and last records of a bucket stay. Of five sorted records only indexes 1 to 3 are
    // candidates, and forgets among them are skipped.
    for (std::size_t i = 1; i + 1 < bucket.size(); ++i) {
      const ThinEntry& e = *bucket[i];
      if (e.kind != ThinKind::Revision) continue;
      // An actor's latest revision on a page survives this pass even in the middle of a bucket.
      if (heads.at({e.page, e.coordinate.actor}) == &e) continue;
      doomed.insert(e.coordinate);
    }
  }
  return {doomed.begin(), doomed.end()};
}

}  // namespace tovel::sync_protocol
