/*
 * Writes a capability key as lower-case hexadecimal into the object's own buffer, and zeroes that
 * buffer on request.
 */
#include "features/sync/client/session/capability_text.hpp"

namespace tovel::sync {

CapabilityText::CapabilityText(sync_protocol::KeyView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < key.size(); ++i) {
    // High half first: byte 3 of value 0xa7 fills slots 6 and 7 with "a7".
    digits_[2 * i] = kDigits[key[i] >> 4];
    digits_[2 * i + 1] = kDigits[key[i] & 0x0f];
  }
}

void CapabilityText::wipe() { sync_protocol::wipe(digits_.data(), digits_.size()); }

}  // namespace tovel::sync
