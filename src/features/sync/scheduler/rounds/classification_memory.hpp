#pragma once
// What the password-change classification after a round remembers between rounds: the monotonic
// instant of each vault's last conclusive answer, kept by the round loop for the process's life,
// and the flag it raises in the vault's sync-state entry.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "features/sync/password_change/settle.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

using ClassifiedInstants = PoisonMutex<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>>;

// One call's view over the loop's instants and the managed sync state.
class ClassificationMemory final : public PasswordChangeClassification {
 public:
  ClassificationMemory(ClassifiedInstants& instants, SyncState& state) : instants_(&instants), state_(&state) {}
  Result<std::optional<std::chrono::steady_clock::time_point>> last_classified(std::string_view vault) override;
  Result<void> record_classified(std::string_view vault, std::chrono::steady_clock::time_point when) override;
  Result<void> set_password_changed_elsewhere(std::string_view vault, bool flag) override;

 private:
  ClassifiedInstants* instants_;
  SyncState* state_;
};

}  // namespace tovel::sync
