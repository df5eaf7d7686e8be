/*
 * Fills buffers from the kernel's random source and builds nonces and keys on top of whichever
 * RandomBytes the caller passes. A failure travels up as a RandomError, so no partly filled nonce
 * or key is returned.
 */
#include "components/sync_protocol/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tovel::sync_protocol {

std::string RandomError::message() const {
  return std::string("the system's random source failed: ") + std::strerror(error_number);
}

std::expected<void, RandomError> OsRandomBytes::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before wipe(), which could change errno.
      const int err = errno;
      wipe(out);
      return std::unexpected(RandomError{err});
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues after those already
    // written.
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<Nonce, RandomError> fresh_nonce(RandomBytes& random) {
  Nonce nonce{};
  if (auto filled = random.fill(nonce); !filled) return std::unexpected(filled.error());
  return nonce;
}

std::expected<Key32, RandomError> fresh_key(RandomBytes& random) {
  Key32 key;
  if (auto filled = random.fill(key.writable()); !filled) return std::unexpected(filled.error());
  return key;
}

RandomBytes& os_random_bytes() {
  static OsRandomBytes random;
  return random;
}

}  // namespace tovel::sync_protocol
