/*
 * Backs the password-change classification with two stores: the loop's in-memory instants, read
 * and written under their lock, and the flag kept in the sync state. A poisoned lock comes back as
 * an error, so it is not mistaken for a vault without an instant.
 */
#include "features/sync/scheduler/rounds/classification_memory.hpp"

namespace tovel::sync {

namespace {

AppError instants_poisoned() { return AppError::sync("password-change classification lock poisoned"); }

}  // namespace

Result<std::optional<std::chrono::steady_clock::time_point>> ClassificationMemory::last_classified(
    std::string_view vault) {
  auto guard = instants_->lock();
  if (!guard) return std::unexpected(instants_poisoned());
  auto it = (*guard)->find(vault);
  // No entry is a success without a value: this loop has recorded no conclusive answer for the
  // vault yet.
  if (it == (*guard)->end()) return std::optional<std::chrono::steady_clock::time_point>{};
  return std::optional{it->second};
}

Result<void> ClassificationMemory::record_classified(std::string_view vault,
                                                     std::chrono::steady_clock::time_point when) {
  auto guard = instants_->lock();
  if (!guard) return std::unexpected(instants_poisoned());
  (**guard)[std::string(vault)] = when;
  return {};
}

Result<void> ClassificationMemory::set_password_changed_elsewhere(std::string_view vault, bool flag) {
  return state_->set_password_changed_elsewhere(vault, flag);
}

}  // namespace tovel::sync
