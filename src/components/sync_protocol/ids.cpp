/*
 * Converts identifiers and hashes to lower-case hexadecimal and back, and parses version numbers.
 * The fixed-size decoders share from_hex, which checks the length before it reads a digit. Parsing
 * is strict, so a value has exactly one accepted spelling, and malformed text gives nullopt rather
 * than a partial value.
 */
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : bytes) {
    // High half first: 0x3C gives index 3, then 12, hence "3c".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// Gives 0 to 15, or -1 for any other character, upper-case A to F included; callers must test the
// sign before shifting.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 8>> decode_hex8(std::string_view text) { return from_hex<8>(text); }
std::optional<Id16> decode_hex16(std::string_view text) { return from_hex<16>(text); }

// Stops at the first empty field; a list without fields gives false.
bool any_field_empty(std::span<const std::string_view> fields) {
  for (const auto field : fields)
    if (field.empty()) return true;
  return false;
}

std::string encode_hex16(const Id16& bytes) { return to_hex(bytes); }
std::string encode_hex32(const Hash& bytes) { return to_hex(bytes); }

// Builds the digits itself instead of calling to_hex, so a change to one must be made in the
// other.
std::string encode_hex32_text(const Hash& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::uint8_t> decode_hex2(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const int hi = nibble(text[0]);
  const int lo = nibble(text[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

std::optional<std::uint32_t> parse_protocol_version(std::string_view text) {
  // At most ten digits, so the sum stays below 10,000,000,000 and cannot overflow 64 bits; the
  // 32-bit limit is tested afterwards. "4294967295" passes and "4294967296" does not.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  // Canonical only: the number written back must be the text itself.
  if (std::to_string(value) != text) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace tovel::sync_protocol
