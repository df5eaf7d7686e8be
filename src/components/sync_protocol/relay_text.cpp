/*
 * Shortens over-long text by backing up from byte 256 past UTF-8 continuation bytes.
 */
#include "components/sync_protocol/relay_text.hpp"

namespace tovel::sync_protocol {

std::string truncate_utf8_256(std::string_view text) {
  constexpr std::size_t kLimit = 256;
  if (text.size() <= kLimit) return std::string(text);
  // A three-byte character starting at byte 255 has a continuation byte at 256, so the cut moves
  // back to 255.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace tovel::sync_protocol
