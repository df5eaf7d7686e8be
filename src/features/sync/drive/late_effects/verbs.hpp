// The late effects of the page adoption verbs, which run outside any round: their one page's
// resident state, handed back to the shared sync state when the verb ends, and the verb's last
// failure recorded as the vault's error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "features/sync/drive/run/page_failure.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// Hands every page state of the verb's map back to the shared state (the first error is returned);
// then, when the verb collected page failures, logs the last with their count and records it as
// the vault's last error.
Result<void> finish_out_of_round_verb(SyncState& state, std::string_view local_id, ResidentPages& pages,
                                      const std::vector<PageFailure>& failures);

// A resident page map holding one page's state.
ResidentPages single_page_map(const PageId& page, ResidentPage state);

// Removes one page's resident state from the vault's entry, discarding it.
Result<void> drop_page_state(SyncState& state, std::string_view local_id, const PageId& page);

// A supersede needs the note's bytes on disk: an absent file is an error naming the path.
Result<std::string> require_supersede_file(std::string_view path, std::optional<std::string> bytes);

}  // namespace tovel::sync
