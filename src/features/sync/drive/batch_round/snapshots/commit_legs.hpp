#pragma once
// The batch entries that commit staged part sessions: each names its page and the session's token
// and asks for nothing else.

#include <string>
#include <utility>
#include <vector>

#include "features/sync/drive/batch_round/chunking.hpp"

namespace tovel::sync {

std::vector<PageLeg> compaction_commit_legs(const std::vector<std::pair<PageId, std::string>>& commits);

}  // namespace tovel::sync
