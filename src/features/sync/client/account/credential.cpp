/*
 * Turns an e-mail, a password and a relay origin into the account's keys, and those keys into the
 * values that account requests carry. The origin's bytes enter the derivations, so a credential,
 * capability or verifier belongs to one relay and must be derived again for another.
 * `account_write_for_relay` reduces an address to its origin itself, while
 * `derive_relay_credential` and `account_verifier` use the origin exactly as given; pass them a
 * value from `relay_origin` or `current_relay_origin`, or the results will not match.
 */
#include "features/sync/client/account/credential.hpp"

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/secret.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/config/relay_origin.hpp"

namespace tovel::sync {
namespace {

// The view borrows the characters, so the text must outlive the derivation that reads it.
sync_protocol::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<AccountCredential> derive_relay_credential(std::string_view email, std::string_view password,
                                                  std::string_view origin) {
  const std::string canonical = sync_protocol::normalize_account_email(email);
  auto keys = sync_protocol::derive_account_keys(canonical, password, kAccountKdfVersion, bytes_of(origin));
  if (!keys) return std::unexpected(AppError::sync("derive account keys: " + keys.error().message()));
  return std::move(*keys);
}

void zeroize_credential(AccountCredential& credential) {
  for (int pass = 0; pass < 2; ++pass) {
    sync_protocol::wipe(credential.auth_hash.writable());
    sync_protocol::wipe(credential.wrapping_key.writable());
    sync_protocol::wipe(credential.attest_key.writable());
  }
}

Result<std::string> current_relay_origin(SharedRelayClient& shared) {
  // The address is copied out so that the lock is released before the origin is worked out. The
  // result describes the address at that moment; a later change to the client does not reach it.
  std::string base;
  {
    auto guard = lock_relay_client(shared);
    if (!guard) return std::unexpected(std::move(guard.error()));
    base = (*guard)->base_url;
  }
  return relay_origin(base);
}

AuthHashText::AuthHashText(sync_protocol::KeyView auth_hash) {
  // The local copy of the hash is a second secret in memory, so it is wiped as soon as the text
  // exists.
  sync_protocol::Hash copy{};
  std::copy(auth_hash.begin(), auth_hash.end(), copy.begin());
  text_ = sync_protocol::encode_hex32_text(copy);
  sync_protocol::wipe(copy.data(), copy.size());
}

AuthHashText::~AuthHashText() { sync_protocol::wipe(text_.data(), text_.size()); }

Result<sync_protocol::Key32> account_write_for_relay(std::string_view base_url, sync_protocol::KeyView wrapping_key) {
  auto origin = relay_origin(base_url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  return sync_protocol::derive_account_write(wrapping_key, bytes_of(*origin));
}

std::array<std::uint8_t, 32> account_verifier(sync_protocol::KeyView wrapping_key, std::string_view origin) {
  sync_protocol::Key32 capability = sync_protocol::derive_account_write(wrapping_key, bytes_of(origin));
  return sync_protocol::sha256(capability.view());
}

}  // namespace tovel::sync
