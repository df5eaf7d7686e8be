/*
 * Decides from the vault's last recorded instant and the state's demand whether a heartbeat is
 * due. The round loop asks before the round and takes the marks after it.
 */
#include "features/sync/scheduler/rounds/heartbeat_record.hpp"

namespace tovel::sync {

bool should_publish_heartbeat(HeartbeatRecord& record, SyncState& state, std::string_view vault) {
  {
    auto guard = record.instants().lock();
    if (!guard) return true;
    auto it = (*guard)->find(vault);
    if (it == (*guard)->end()) return true;
    const auto now = record.clock().steady_now();
    // An instant in the future (a clock that went back) is never compared.
    if (it->second <= now &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) > kHeartbeatInterval) {
      // The cast drops fractions: 86,399.9 seconds count as 86,399 and are not yet due, 86,400
      // are.
      return true;
    }
  }
  // The record's lock is already released here, so it is not held while the state is read.
  return state.heartbeat_demand_pending(vault);
}

std::pair<bool, bool> take_heartbeat_marks(HeartbeatRecord& record, SyncState& state, std::string_view vault,
                                           bool round_succeeded) {
  auto marks = state.take_heartbeat_marks(vault);
  if (!marks) return {false, false};
  const auto [first, second] = *marks;
  if (first && round_succeeded) {
    if (auto guard = record.instants().lock()) (**guard)[std::string(vault)] = record.clock().steady_now();
  }
  return {first && round_succeeded, second};
}

}  // namespace tovel::sync
