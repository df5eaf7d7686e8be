// Standard base64 by table: images of many megabytes go through here, and a constant-time
// encoder (meant for secrets) is several times slower.

#include "features/export/producer.hpp"

namespace tovel::exports {

// Appends after what the string already holds. It is grown once and then filled through a pointer,
// so base64_length must equal what is written below: four characters for each group of three
// bytes, a last partial group included.
void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  out.resize(at + base64_length(bytes.size()));
  char* dst = out.data() + at;
  // Read as unsigned, since a negative char would spoil the shifts and the table index.
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const std::uint32_t n = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = kAlphabet[n >> 18];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = kAlphabet[(n >> 6) & 63];
    *dst++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    // Absent bytes count as zero bits and "=" fills the group: "M" gives "TQ==", "Ma" gives
    // "TWE=".
    const std::uint32_t n = (std::uint32_t{src[whole]} << 16) | (rest == 2 ? std::uint32_t{src[whole + 1]} << 8 : 0);
    *dst++ = kAlphabet[n >> 18];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *dst++ = '=';
  }
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace tovel::exports
