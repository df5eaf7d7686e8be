#pragma once
// A store of secrets in the desktop keyring, addressed by the store's service name and an account
// string. The account store keeps the relay session's refresh token in one, the session keys the
// cached account key in another.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::sync {

// Bytes that are overwritten with zeros when they go: a secret read from or written to a keyring.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  // Wipes and empties.
  void clear();

 private:
  std::vector<std::uint8_t> bytes_;
};

class KeyringStore {
 public:
  virtual ~KeyringStore() = default;
  // None when the entry is absent. Failures read "keyring read: …" ("keyring entry: …" when the
  // entry cannot be addressed).
  virtual Result<std::optional<SecretBytes>> read(std::string_view account) = 0;
  // Creates or replaces the entry ("keyring write: …").
  virtual Result<void> write(std::string_view account, std::span<const std::uint8_t> secret) = 0;
  // An absent entry counts as deleted ("keyring delete: …").
  virtual Result<void> remove(std::string_view account) = 0;
};

}  // namespace tovel::sync
