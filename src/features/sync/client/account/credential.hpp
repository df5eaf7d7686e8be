#pragma once
// The account credential derived for one relay origin (the auth hash, the wrapping key, the
// attestation key), its wiping, and the texts and values the account requests carry.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "components/sync_protocol/password_kdf.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

using AccountCredential = sync_protocol::AccountKeys;
inline constexpr std::uint8_t kAccountKdfVersion = 1;

// The credential for `origin`: the e-mail as the one normaliser writes it (case kept), KDF version 1.
Result<AccountCredential> derive_relay_credential(std::string_view email, std::string_view password,
                                                  std::string_view origin);
// Overwrites the three keys with zeros, each twice in turn.
void zeroize_credential(AccountCredential& credential);

// The relay origin of the client's address, under the client lock: the context of every derivation.
Result<std::string> current_relay_origin(SharedRelayClient& shared);

// The auth hash as the JSON text of 64 lower-case hexadecimal digits, wiped when it goes.
class AuthHashText {
 public:
  explicit AuthHashText(sync_protocol::KeyView auth_hash);
  ~AuthHashText();
  AuthHashText(const AuthHashText&) = delete;
  AuthHashText& operator=(const AuthHashText&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string text_;
};

// The account-write capability for the relay at `base_url`: derived from the wrapping key and the
// address's canonical origin. An address with no usable origin is that error; nothing is derived.
Result<sync_protocol::Key32> account_write_for_relay(std::string_view base_url, sync_protocol::KeyView wrapping_key);

// The SHA-256 of the account-write capability for `origin`, which the relay keeps to check writes.
std::array<std::uint8_t, 32> account_verifier(sync_protocol::KeyView wrapping_key, std::string_view origin);

}  // namespace tovel::sync
