#pragma once
// Where fresh nonces, root keys and kit seeds come from. Code that needs random
// bytes takes a RandomBytes, so tests can pass a reproducible one; the operating
// system's source reports a failure as a value instead of aborting.

#include <expected>
#include <span>
#include <string>

#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/secret.hpp"

namespace tovel::sync_protocol {

struct RandomError {
  int error_number = 0;  // errno of the failed read
  std::string message() const;
};

class RandomBytes {
 public:
  virtual ~RandomBytes() = default;
  // Fills all of `out`, or fails and leaves nothing to be used.
  virtual std::expected<void, RandomError> fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2), blocking until the kernel's pool is ready; interrupted reads retry.
class OsRandomBytes final : public RandomBytes {
 public:
  std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override;
};

// The process's one operating-system source, for code that takes no source of its own.
RandomBytes& os_random_bytes();

// A fresh seal nonce; every sealed item takes its own.
std::expected<Nonce, RandomError> fresh_nonce(RandomBytes& random);
// A fresh 32-byte secret: a vault root key or a recovery-kit seed.
std::expected<Key32, RandomError> fresh_key(RandomBytes& random);

}  // namespace tovel::sync_protocol
