/*
 * Guards the active vault id with a mutex that can be poisoned, and clears the id once the
 * registry no longer lists it. Access goes through a Guard, which keeps the mutex locked for its
 * lifetime and marks the state poisoned when an exception unwinds through it. A configuration
 * reload tries the lock without waiting and otherwise hands the same reconciliation to a pool
 * thread.
 */
#include "features/vaults/active_vault.hpp"

#include <exception>

#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/log/log.hpp"

namespace tovel::vaults {

namespace {
constexpr std::string_view kTarget = "tovel::vaults::active";

AppError poisoned() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "active vault state lock poisoned"));
}
}  // namespace

// The exception count is stored so that a guard created while another exception is already
// unwinding is not mistaken for a failed holder: entering at 1 and leaving at 1 does not poison.
ActiveVaultState::Guard::Guard(ActiveVaultState* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The source loses its owner, so its destructor cannot poison the state; the entry count travels
// with the lock.
ActiveVaultState::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

// This body runs before lock_ is destroyed, so the flag is written while the mutex is still held.
// Leaving through a returned error does not set it.
ActiveVaultState::Guard::~Guard() {
  if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

// The mutex stays locked until the guard ends, and no method of the class clears the flag again.
void ActiveVaultState::Guard::poison() const { owner_->poisoned_ = true; }

Result<ActiveVaultState::Guard> ActiveVaultState::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_) return std::unexpected(poisoned());
  return Guard(this, std::move(lock));
}

// Three outcomes: nullopt when the lock is busy, an error inside the optional when it is poisoned,
// otherwise a guard. Callers must test both layers.
std::optional<Result<ActiveVaultState::Guard>> ActiveVaultState::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (poisoned_) return Result<Guard>(std::unexpected(poisoned()));
  return Result<Guard>(Guard(this, std::move(lock)));
}

// Returns a copy; the active vault may change as soon as the lock is released here.
Result<std::optional<std::string>> ActiveVaultState::current() {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return **guard;
}

// An unreadable registry returns its error with the slot untouched, so a failed read never
// deactivates a vault. With "a" active and only "b" registered, the slot ends up empty.
Result<void> reconcile_active_vault_with_config(AppState& state, const VaultServices* services,
                                                std::optional<std::string>& slot) {
  if (!slot) return {};
  auto registered = state.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const auto& vault : *registered)
    if (vault.id == *slot) return {};
  // Scheduler first, then our own slot: both under the active-vault lock the caller holds.
  if (services && services->set_active_vault) services->set_active_vault(std::nullopt);
  slot.reset();
  return {};
}

namespace {

Result<void> reconcile_locked(AppHandle& app, ActiveVaultState::Guard& guard) {
  auto state = app.states().get<AppState>();
  if (!state) return {};  // no configuration store yet: nothing can have left it
  auto services = app.states().get<VaultServices>();
  return reconcile_active_vault_with_config(*state, services.get(), *guard);
}

}  // namespace

void run_deferred_active_vault_reconciliation(AppHandle& app) {
  auto active = app.states().get<ActiveVaultState>();
  if (!active) return;
  // The guard lives inside the lambda, so the lock is already released when a failure is logged.
  Result<void> outcome = [&]() -> Result<void> {
    auto guard = active->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return reconcile_locked(app, *guard);
  }();
  if (!outcome) {
    log::warn(kTarget, "failed deferred active-vault reconciliation", {{"error", outcome.error().message()}});
  }
}

Result<void> reconcile_active_vault_after_reload(AppHandle& app) {
  auto active = app.states().get<ActiveVaultState>();
  if (!active) return {};
  // Waiting here would stall the reload for as long as an activation runs. A guard obtained here
  // stays in this variable, keeping the lock until the reconciliation has returned.
  auto attempt = active->try_lock();
  if (!attempt) {
    // The lock is busy (an activation holds it): reconcile once it is released, off this thread. The
    // application's own pool runs it, so the work never outlives the application.
    app.runtime().spawn_blocking([&app] { run_deferred_active_vault_reconciliation(app); });
    return {};
  }
  if (!*attempt) return std::unexpected(std::move(attempt->error()));
  return reconcile_locked(app, **attempt);
}

}  // namespace tovel::vaults
