#pragma once
// What the relay tests of this folder share: hex text, as the test relay's control API takes ids.

#include <cstdint>
#include <span>
#include <string>

namespace tovel::sync_testing {

std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace tovel::sync_testing
