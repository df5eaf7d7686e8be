#pragma once
// A page this device knows but whose local state must be brought back in line with the relay's:
// the targeted ask carries everything the resident page holds, so that the relay serves only what
// is missing.

#include <optional>

#include "features/sync/drive/batch_round/pending/pending.hpp"

namespace tovel::sync {

inline constexpr std::string_view kRepairCursorLabel = "the repair drain cursor";

// The page's ask (its have vector and nothing else), or none when its resident state cannot be
// loaded for a reason of its own; a round-scoped load failure and a trim failure are errors.
Result<std::optional<PageLeg>> build_repair_leg(DrainScope& scope, const PageId& page);

}  // namespace tovel::sync
