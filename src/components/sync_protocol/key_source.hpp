#pragma once
// Where a vault's root key comes from. One source exists today; the text form is what the stores
// keep, so that a new source can never be read as an old one.

#include <cstdint>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::sync {

enum class KeySource : std::uint8_t { Derived };

inline constexpr std::string_view kDerivedKeySource = "derived";

std::string_view key_source_label(KeySource source);
// Exactly "derived" gives Derived; any other text is the `Io` error `unknown key source "<text>"`.
Result<KeySource> parse_key_source(std::string_view text);

}  // namespace tovel::sync
