/*
 * Keeps an account's secret in the system keyring when that accepts it, and otherwise in a map
 * that lives as long as this object. A map entry exists only after a write the keyring refused or
 * could not take, and the next accepted write erases it. A secret found in the map is therefore
 * newer than whatever the keyring still holds.
 */
#include "features/sync/account/session_keyring.hpp"

namespace tovel::sync {
namespace {

// The map holds nothing that cannot be dropped, so a poisoned holder leaves it usable.
template <class M>
auto hold(M& memory) {
  return memory.lock_clearing_poison().first;
}

}  // namespace

Result<std::optional<SecretBytes>> SessionKeyring::read(std::string_view account) {
  {
    auto memory = hold(memory_);
    if (auto it = memory->find(account); it != memory->end()) {
      return std::optional<SecretBytes>(SecretBytes(it->second.bytes()));
    }
  }
  if (!system_) return std::optional<SecretBytes>();
  return system_->read(account);
}

Result<std::optional<AppError>> SessionKeyring::place(std::string_view account, std::span<const std::uint8_t> secret) {
  std::optional<AppError> refused;
  if (system_) {
    auto written = system_->write(account, secret);
    if (written) {
      auto memory = hold(memory_);
      // Reads try the map first, so an entry left here would hide the secret the keyring has just
      // taken.
      if (auto it = memory->find(account); it != memory->end()) memory->erase(it);
      return std::optional<AppError>();
    }
    refused = std::move(written.error());
  }
  auto memory = hold(memory_);
  memory->insert_or_assign(std::string(account), SecretBytes(secret));
  return refused;
}

Result<void> SessionKeyring::write(std::string_view account, std::span<const std::uint8_t> secret) {
  auto placed = place(account, secret);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return {};
}

Result<void> SessionKeyring::remove(std::string_view account) {
  {
    // Memory is cleared first, so the fallback copy is gone even when the keyring's delete fails.
    auto memory = hold(memory_);
    if (auto it = memory->find(account); it != memory->end()) memory->erase(it);
  }
  if (!system_) return {};
  return system_->remove(account);
}

}  // namespace tovel::sync
