/*
 * Fills byte buffers from the kernel or a seeded generator behind one interface, and draws 64-bit
 * values from either.
 */
#include "kernel/runtime/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tovel {

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so the loop requests the rest from where it stopped.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

Result<void> SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Low byte first. A 10-byte request takes 8 bytes from one step and 2 from the next; the
    // remaining 6 are dropped, so splitting requests differently changes the stream.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return {};
}

Result<std::uint64_t> random_u64(RandomSource& source) {
  std::uint8_t bytes[8];
  if (auto r = source.fill(bytes); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace tovel
