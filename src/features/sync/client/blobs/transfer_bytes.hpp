// The bytes sync transfers hold in memory right now, one process-wide count: downloads add what
// they will hold for as long as they run, and the round's residency budget reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovel::sync {

std::atomic<std::uint64_t>& transient_buffer_bytes();

// Adds an amount for its lifetime, saturating at 2^64 - 1 instead of wrapping, and takes off on
// every way out exactly what it added.
class HeldTransferBytes {
 public:
  explicit HeldTransferBytes(std::uint64_t amount);
  ~HeldTransferBytes();
  HeldTransferBytes(const HeldTransferBytes&) = delete;
  HeldTransferBytes& operator=(const HeldTransferBytes&) = delete;
  std::uint64_t added() const { return added_; }

 private:
  std::uint64_t added_ = 0;
};

}  // namespace tovel::sync
