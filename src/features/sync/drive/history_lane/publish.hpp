// One publish pass of a vault's history plane, run once per round in the history leg: the relay
// deletes this device owes, the probe write that ends a pause for room, and this device's pending
// records in pages, pushed in batches under the request caps.
#pragma once

#include "features/sync/drive/history_lane/push.hpp"

namespace tovel::sync::history_lane {

inline constexpr std::size_t kPendingPageSize = 512;
inline constexpr std::size_t kRelayDeleteLimit = 256;

// True when the pass's first hold was NoPlane (the leg then skips the owed-text fetch).
Result<bool> publish_history(HistoryLaneContext& context, std::uint64_t& bytes_moved);
Result<void> publish_pending_history(HistoryLaneContext& context, PublishPass& pass, std::uint64_t& bytes_moved);
// Open deletes, oldest coordinates first; a gated one waits until its forget is on the relay.
Result<std::vector<Coordinate>> select_relay_deletes(history::HistoryDb& db, std::string_view vault_id,
                                                     const history::HistoryPlane& plane);

}  // namespace tovel::sync::history_lane
