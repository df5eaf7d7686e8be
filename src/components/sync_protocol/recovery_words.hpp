#pragma once
// The recovery kit's 24 words: a 32-byte seed and its checksum byte (the first byte of
// the seed's SHA-256) read as 24 indexes of 11 bits into the BIP-39 English word list.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_protocol/secret.hpp"

namespace tovel::sync_protocol {

inline constexpr std::size_t kRecoveryWordListSize = 2048;
inline constexpr std::size_t kRecoveryWordCount = 24;

// The BIP-39 English list in its own (ascending) order; generated at build time from
// the checked copy of the list.
const std::array<std::string_view, kRecoveryWordListSize>& recovery_word_list();

std::uint8_t recovery_kit_checksum(KeyView seed);
std::vector<std::string> recovery_kit_words(KeyView seed);
// Exactly 24 words, each trimmed of Unicode white space and matched exactly (case
// counts), with a matching checksum; anything else refuses without saying why.
std::optional<Key32> parse_recovery_kit_words(std::span<const std::string> words);

}  // namespace tovel::sync_protocol
