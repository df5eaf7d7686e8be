/*
 * Makes one push entry per page and token pair, in the order given, so staged snapshot uploads can
 * be committed.
 */
#include "features/sync/drive/batch_round/snapshots/commit_legs.hpp"

namespace tovel::sync {

std::vector<PageLeg> compaction_commit_legs(const std::vector<std::pair<PageId, std::string>>& commits) {
  std::vector<PageLeg> legs;
  legs.reserve(commits.size());
  for (const auto& [page, token] : commits) legs.push_back(PageLeg{.page = page, .commit = batch::PartCommit{token}});
  return legs;
}

}  // namespace tovel::sync
