#pragma once
// The active vault: at most one vault the window works on, recorded here and
// in the sync scheduler, which must agree. After an outside edit of
// "config.toml" the reconciliation clears the active vault when its id left the
// registry; it never picks another one.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/error/error.hpp"

namespace tovel {
class AppHandle;
class AppState;
}  // namespace tovel

namespace tovel::vaults {

struct VaultServices;

class ActiveVaultState {
 public:
  // Exclusive access to the active vault id while held.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    std::optional<std::string>& operator*() const { return owner_->vault_; }
    std::optional<std::string>* operator->() const { return &owner_->vault_; }
    // For a holder that gives up midway: later locks answer the poisoned error.
    void poison() const;

   private:
    friend class ActiveVaultState;
    Guard(ActiveVaultState* owner, std::unique_lock<std::mutex> lock);
    ActiveVaultState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; Io "active vault state lock poisoned" once a holder failed midway.
  Result<Guard> lock();
  // Nothing when another holder has the lock right now.
  std::optional<Result<Guard>> try_lock();
  // The active vault id at this moment.
  Result<std::optional<std::string>> current();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<std::string> vault_;
};

// Clears `slot` (and the scheduler's active vault) when its id is no longer in `vaults`.
// Call with the ActiveVaultState lock held.
Result<void> reconcile_active_vault_with_config(AppState& state, const VaultServices* services,
                                                std::optional<std::string>& slot);
// Waits for the lock, reconciles, logs a failure.
void run_deferred_active_vault_reconciliation(AppHandle& app);
// The configuration reload's entry: in place when the lock is free, else on a
// short-lived thread that waits for it. Answers the in-place outcome (success when deferred).
Result<void> reconcile_active_vault_after_reload(AppHandle& app);

}  // namespace tovel::vaults
