#pragma once
// When this device last told the relay, for a vault, that it is alive after a round that drained
// the vault's pages: the round's incoming leg walks a full sweep while a heartbeat is due.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "features/sync/state/sync_state.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// More than this many whole seconds since the last record make a heartbeat due again.
inline constexpr std::chrono::seconds kHeartbeatInterval{86'399};

class HeartbeatRecord {
 public:
  explicit HeartbeatRecord(const Clock& clock = system_clock()) : clock_(&clock) {}
  const Clock& clock() const { return *clock_; }
  PoisonMutex<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>>& instants() {
    return instants_;
  }

 private:
  const Clock* clock_;
  PoisonMutex<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>> instants_;
};

// Due with the record's lock poisoned, with no entry for the vault, once more than 86,399 whole
// seconds passed since its instant, or while one of the four demand maps names the vault (a map
// that cannot be read counts as no demand).
bool should_publish_heartbeat(HeartbeatRecord& record, SyncState& state, std::string_view vault);

// Takes the vault out of both round marker sets; when it was in the first and the round
// succeeded, records now. (first mark and success, second mark); a failed take reads as neither.
std::pair<bool, bool> take_heartbeat_marks(HeartbeatRecord& record, SyncState& state, std::string_view vault,
                                           bool round_succeeded);

}  // namespace tovel::sync
