/*
 * Clears and compares raw memory through libsodium; wiping zero bytes does nothing, and two empty
 * ranges are equal.
 */
#include "components/sync_protocol/secret.hpp"

#include <sodium.h>

namespace tovel::sync_protocol {

void wipe(void* data, std::size_t size) {
  if (size != 0) sodium_memzero(data, size);
}

bool equal_constant_time(const void* a, const void* b, std::size_t size) {
  return size == 0 || sodium_memcmp(a, b, size) == 0;
}

}  // namespace tovel::sync_protocol
