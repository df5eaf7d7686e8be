#pragma once
// Random sources. Code that needs random bytes takes a `RandomSource&`; the
// system one reads getrandom(2) and reports a failure as an error value
// instead of aborting.

#include <cstdint>
#include <mutex>
#include <span>

#include "kernel/error/error.hpp"

namespace tovel {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails.
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's random source (getrandom(2), blocking until the pool is ready).
class SystemRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

RandomSource& system_random();

// A reproducible stream for tests (SplitMix64 over a seed). Thread-safe.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  std::uint64_t state_;
};

Result<std::uint64_t> random_u64(RandomSource& source);

}  // namespace tovel
