/*
 * Converts a 32-byte seed to 24 words and back through a 33-byte buffer holding the seed followed
 * by its checksum byte. The buffer is treated as one bit string, most significant bit first, cut
 * into 11-bit word indexes: 24 × 11 = 33 × 8 = 264, so no bits are left over. Both directions wipe
 * the buffer and the indexes before returning.
 */
#include "components/sync_protocol/recovery_words.hpp"

#include <algorithm>

#include "components/sync_protocol/sha256.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::sync_protocol {
namespace {

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kBufferSize = kKeySize + 1;  // seed and checksum: 264 bits

// Word 1, for example, covers bits 11 to 21: the low five bits of byte 1, then the top six of byte
// 2.
std::uint16_t read_index(const std::array<std::uint8_t, kBufferSize>& buffer, std::size_t word) {
  std::uint16_t index = 0;
  for (std::size_t b = 0; b < kBitsPerWord; ++b) {
    const std::size_t bit = word * kBitsPerWord + b;
    index = static_cast<std::uint16_t>((index << 1) | ((buffer[bit / 8] >> (7 - bit % 8)) & 1));
  }
  return index;
}

// Only sets bits and never clears them, so the buffer must start zeroed.
void write_index(std::array<std::uint8_t, kBufferSize>& buffer, std::size_t word, std::uint16_t index) {
  for (std::size_t b = 0; b < kBitsPerWord; ++b) {
    const std::size_t bit = word * kBitsPerWord + b;
    if ((index >> (kBitsPerWord - 1 - b)) & 1) buffer[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
}

}  // namespace

std::uint8_t recovery_kit_checksum(KeyView seed) { return sha256(seed)[0]; }

std::vector<std::string> recovery_kit_words(KeyView seed) {
  const auto& list = recovery_word_list();
  std::array<std::uint8_t, kBufferSize> buffer{};
  std::copy(seed.begin(), seed.end(), buffer.begin());
  buffer[kKeySize] = recovery_kit_checksum(seed);
  std::vector<std::string> words;
  words.reserve(kRecoveryWordCount);
  for (std::size_t i = 0; i < kRecoveryWordCount; ++i) {
    std::uint16_t index = read_index(buffer, i);
    words.emplace_back(list[index]);
    wipe(&index, sizeof index);
  }
  wipe(buffer);
  return words;
}

std::optional<Key32> parse_recovery_kit_words(std::span<const std::string> words) {
  if (words.size() != kRecoveryWordCount) return std::nullopt;
  const auto& list = recovery_word_list();
  std::array<std::uint16_t, kRecoveryWordCount> indexes{};
  std::array<std::uint8_t, kBufferSize> buffer{};
  std::optional<Key32> seed;
  bool all_found = true;
  for (std::size_t i = 0; i < kRecoveryWordCount; ++i) {
    const std::string_view word = unicode::trim_white_space(words[i]);
    // The binary search relies on the list being in ascending byte order.
    const auto it = std::lower_bound(list.begin(), list.end(), word);  // byte order, case-sensitive
    if (it == list.end() || *it != word) {
      all_found = false;
      // Leaves the loop instead of returning, so that the wipes at the end still run.
      break;
    }
    indexes[i] = static_cast<std::uint16_t>(it - list.begin());
  }
  if (all_found) {
    for (std::size_t i = 0; i < kRecoveryWordCount; ++i) write_index(buffer, i, indexes[i]);
    const KeyView candidate(buffer.data(), kKeySize);
    // The last word carries the seed's final three bits and all eight checksum bits.
    if (buffer[kKeySize] == recovery_kit_checksum(candidate)) seed.emplace(candidate);
  }
  wipe(indexes.data(), sizeof indexes);
  wipe(buffer);
  return seed;
}

}  // namespace tovel::sync_protocol
