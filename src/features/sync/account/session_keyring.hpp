#pragma once
// The relay session's keyring store: the desktop keyring with an in-process fallback. A refresh
// token the keyring refuses is kept in memory for this run only, never written to a file; reads
// look there first and deletes clear both, so the token's rotation works the same either way.
// After a restart such a session has no token and reads as expired.

#include <map>
#include <memory>
#include <string>

#include "features/sync/account/keyring_store.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

class SessionKeyring final : public KeyringStore {
 public:
  // `system` may be null: every token then lives in memory.
  explicit SessionKeyring(std::shared_ptr<KeyringStore> system) : system_(std::move(system)) {}

  Result<std::optional<SecretBytes>> read(std::string_view account) override;
  // Never fails: a refused keyring write keeps the secret in memory instead.
  Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) override;
  Result<void> remove(std::string_view account) override;

  // Like `write`, but says why the secret went to memory: the keyring's error, or none when the
  // keyring took it. A store without a system keyring answers with no error and keeps it in memory.
  Result<std::optional<AppError>> place(std::string_view account, std::span<const std::uint8_t> secret);
  bool has_system_keyring() const { return system_ != nullptr; }

 private:
  std::shared_ptr<KeyringStore> system_;
  PoisonMutex<std::map<std::string, SecretBytes, std::less<>>> memory_;
};

}  // namespace tovel::sync
