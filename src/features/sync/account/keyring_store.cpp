/*
 * Replaces or empties a secret, zeroing the old bytes first.
 */
#include "features/sync/account/keyring_store.hpp"

#include "components/sync_protocol/secret.hpp"

namespace tovel::sync {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // A plain vector move would release the old buffer unwiped.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  sync_protocol::wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace tovel::sync
