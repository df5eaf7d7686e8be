#pragma once
// Fresh random bytes as lowercase hexadecimal text, for tokens, instances and trace ids.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovel::test_relay {

// The bytes as lowercase hexadecimal text, two digits each.
std::string to_hex(std::string_view bytes);
// The bytes of hexadecimal text (an odd last digit is dropped, a non-digit reads as 0).
std::string from_hex(std::string_view hex);

// `bytes` random bytes as 2 × `bytes` hexadecimal digits, never all zero.
std::string random_hex(std::size_t bytes);

}  // namespace tovel::test_relay
