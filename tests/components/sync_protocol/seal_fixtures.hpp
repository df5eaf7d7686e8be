/*
 * Turns hex into bytes and back, builds arrays and keys filled with one value, and supplies a
 * random source that repeats itself, so that expected results can be written down as constants.
 */
#pragma once
// Small helpers shared by the sealing, derivation and recovery-word tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"

namespace tovel::sync_protocol::testing {

// Expects lower-case hex digits and does not check them. An odd last digit is dropped. For
// example, "7f" gives 7 << 4 | 15, which is 127.
inline Bytes unhex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    return static_cast<std::uint8_t>(c - 'a' + 10);
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out;
  out.fill(value);
  return out;
}

inline Key32 key_of(std::uint8_t value) { return Key32(filled<32>(value)); }

// The text must hold at least 64 digits, because the view takes 32 bytes whatever the decoded
// length.
inline Key32 key_from_hex(std::string_view text) {
  const Bytes b = unhex(text);
  return Key32(KeyView(b.data(), 32));
}

// A reproducible random source (SplitMix64).
class SeededBytes final : public RandomBytes {
 public:
  explicit SeededBytes(std::uint64_t seed) : state_(seed) {}
  // Each output byte uses one full generator step and keeps its low eight bits. The stream
  // therefore does not depend on how it is divided: 24 bytes and then 32 equal one request for 56.
  // It never reports an error.
  std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    return {};
  }

 private:
  std::uint64_t state_;
};

}  // namespace tovel::sync_protocol::testing
