#pragma once
// When this device last told the relay, for a vault, that it is alive after a round that drained
// the vault's pages: the round's incoming leg walks a full sweep while a heartbeat is due.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/error/error.hpp"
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

// What the round loop hands the heartbeat's two relay steps after a round.
struct HeartbeatCall {
  AppHandle& app;
  std::string_view vault;
  bool round_succeeded;
  // From `take_heartbeat_marks`.
  bool first_mark;
  bool second_mark;
  std::uint64_t now_secs;
  // The seated account-write capability; only `publish` is called with one.
  const sync_protocol::Key32* capability;
};

// Publishing this device's sealed heartbeat and classifying the siblings' heartbeats. They are
// called only while the account keys are cached; an empty function is a step this build does not
// take (the heartbeat feature places both).
struct HeartbeatCalls {
  std::function<Result<void>(const HeartbeatCall&)> publish;
  std::function<Result<void>(const HeartbeatCall&)> classify;
};

}  // namespace tovel::sync
