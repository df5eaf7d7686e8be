#pragma once
// Key material that wipes itself. A Secret owns a fixed number of bytes, overwrites
// them with zeros when it is destroyed or moved from, cannot be copied by accident
// and is compared in constant time. It has no text form, so it cannot end up in a log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovel::sync_protocol {

// Overwrites memory with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }
// Constant-time equality of two equally long byte ranges.
bool equal_constant_time(const void* a, const void* b, std::size_t size);

template <std::size_t N>
class Secret {
 public:
  using View = std::span<const std::uint8_t, N>;

  Secret() = default;
  explicit Secret(View bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  ~Secret() { wipe(bytes_.data(), N); }

  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe(other.bytes_.data(), N);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // An explicit copy, for the few places that must keep a key twice.
  Secret clone() const { return Secret(view()); }

  View view() const { return View(bytes_); }
  operator View() const { return view(); }  // NOLINT: keys pass where a view is taken
  std::span<std::uint8_t, N> writable() { return std::span<std::uint8_t, N>(bytes_); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

  friend bool operator==(const Secret& a, const Secret& b) {
    return equal_constant_time(a.bytes_.data(), b.bytes_.data(), N);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

inline constexpr std::size_t kKeySize = 32;
using Key32 = Secret<kKeySize>;
using KeyView = std::span<const std::uint8_t, kKeySize>;

}  // namespace tovel::sync_protocol
