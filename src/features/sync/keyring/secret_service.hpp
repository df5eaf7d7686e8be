#pragma once
// The desktop keyring (the Secret Service over D-Bus, through libsecret) as a `KeyringStore`.
// Entries carry two attributes, "service" and "account", and are matched on those alone, so
// `secret-tool lookup service <service> account <account>` finds them. Secrets are stored as bytes
// in the default collection.

#include <string>
#include <string_view>

#include "features/sync/account/keyring_store.hpp"

namespace tovel::sync {

class SecretServiceKeyring final : public KeyringStore {
 public:
  explicit SecretServiceKeyring(std::string service) : service_(std::move(service)) {}

  Result<std::optional<SecretBytes>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) override;
  Result<void> remove(std::string_view account) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace tovel::sync
