#pragma once

#include <string>
#include <string_view>

namespace tovel::sync_protocol {

// The longest prefix of at most 256 bytes that ends on a UTF-8 character boundary;
// keeps relay sentences short in the store and in status.
std::string truncate_utf8_256(std::string_view text);

}  // namespace tovel::sync_protocol
