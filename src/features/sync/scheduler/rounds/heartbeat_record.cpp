#include "features/sync/scheduler/rounds/heartbeat_record.hpp"

#include <array>

namespace tovel::sync {

namespace {

bool has_open_demand(SyncState& state, std::string_view vault) {
  using Test = Result<bool> (SyncState::*)(std::string_view);
  // In their fixed order: registry digest, registry stream, pages, totals.
  constexpr std::array<Test, 4> tests{&SyncState::in_heartbeat_demand_a, &SyncState::in_heartbeat_demand_b,
                                      &SyncState::in_heartbeat_demand_c, &SyncState::in_heartbeat_demand_d};
  for (Test test : tests) {
    auto open = (state.*test)(vault);
    if (open && *open) return true;
  }
  return false;
}

}  // namespace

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
      return true;
    }
  }
  return has_open_demand(state, vault);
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
