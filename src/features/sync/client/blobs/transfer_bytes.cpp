/*
 * Keeps one process-wide counter that each holder raises on construction and lowers on
 * destruction.
 */
#include "features/sync/client/blobs/transfer_bytes.hpp"

#include <limits>

namespace tovel::sync {

std::atomic<std::uint64_t>& transient_buffer_bytes() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

HeldTransferBytes::HeldTransferBytes(std::uint64_t amount) {
  auto& count = transient_buffer_bytes();
  std::uint64_t now = count.load();
  for (;;) {
    // With 10 left below the maximum, an amount of 25 adds 10. A failed exchange reloads `now`, so
    // the room is worked out again.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
    const std::uint64_t add = amount < room ? amount : room;
    if (count.compare_exchange_weak(now, now + add)) {
      added_ = add;
      return;
    }
  }
}

HeldTransferBytes::~HeldTransferBytes() { transient_buffer_bytes().fetch_sub(added_); }

}  // namespace tovel::sync
