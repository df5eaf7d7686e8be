/*
 * Implements the variable-length parts of the encoding. Reader methods advance through take or
 * after their own length check, so pos_ never passes the end of the input, and a failure clears
 * ok_ for good. Integers are accepted only in their shortest form, which gives each value a single
 * encoding.
 */
#include "components/sync_protocol/encoding.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovel::sync_protocol {

void contract_fault(const std::string& message) {
  // The message is flushed first because abort need not flush open streams.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

bool is_utf8(ByteView b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      // Covers stray continuation bytes, the leads 0xC0 and 0xC1, which could only start overlong
      // forms, and everything above 0xF4.
      return false;
    }
    // Must come before the reads of b[i + 1] and beyond, which a sequence cut off at the end would
    // take out of range.
    if (n - i < len) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Emits seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02.
void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::bytes(ByteView bytes) {
  varint(bytes.size());
  fixed(bytes);
}

void Writer::text(std::string_view text) {
  varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

bool Reader::take(std::size_t n) {
  // Subtracting cannot wrap because pos_ is at most the input size, whereas pos_ + n could for a
  // huge n.
  if (!ok_ || input_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  pos_ += n;
  return true;
}

std::uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return input_[pos_ - 1];
}

std::uint64_t Reader::varint() {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (!take(1)) return 0;
    const std::uint8_t byte = input_[pos_ - 1];
    if (i == 9) {
      // The tenth byte holds only the top bit of a 64-bit value (and 0 there is a longer form).
      if (byte != 1) {
        ok_ = false;
        return 0;
      }
      return value | (std::uint64_t{byte} << 63);
    }
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      // Writers use the shortest form: a zero last byte after the first pads the value, so one
      // value would have several encodings (and encoded bytes would not be canonical).
      if (byte == 0 && i > 0) ok_ = false;
      return ok_ ? value : 0;
    }
  }
  return value;  // not reached
}

std::uint32_t Reader::varint32() {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (!take(1)) return 0;
    const std::uint8_t byte = input_[pos_ - 1];
    if (i == 4) {
      // Four bytes supply 28 bits, so the fifth may add only four more, 1 to 15. This also refuses
      // a continuation bit there.
      if (byte > 15 || byte == 0) {
        ok_ = false;
        return 0;
      }
      return value | (std::uint32_t{byte} << 28);
    }
    value |= std::uint32_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) ok_ = false;  // not the shortest form
      return ok_ ? value : 0;
    }
  }
  return value;  // not reached
}

bool Reader::flag() {
  const std::uint8_t byte = u8();
  if (byte > 1) {
    ok_ = false;
    return false;
  }
  return byte == 1;
}

std::uint32_t Reader::variant(std::uint32_t count) {
  const std::uint32_t index = varint32();
  if (ok_ && index >= count) {
    ok_ = false;
    return 0;
  }
  return ok_ ? index : 0;
}

Bytes Reader::bytes() {
  const std::uint64_t len = varint();
  // Compared at 64 bits, before the narrowing below, so a huge length cannot shrink into one that
  // seems to fit.
  if (!ok_ || len > input_.size() - pos_) {
    ok_ = false;
    return {};
  }
  const auto n = static_cast<std::size_t>(len);
  Bytes out(input_.begin() + static_cast<std::ptrdiff_t>(pos_),
            input_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

std::string Reader::text() {
  const std::uint64_t len = varint();
  if (!ok_ || len > input_.size() - pos_) {
    ok_ = false;
    return {};
  }
  const auto n = static_cast<std::size_t>(len);
  ByteView view = input_.subspan(pos_, n);
  if (!is_utf8(view)) {
    ok_ = false;
    return {};
  }
  pos_ += n;
  return std::string(view.begin(), view.end());
}

std::size_t Reader::count(std::size_t min_element_size) {
  const std::uint64_t n = varint();
  if (!ok_) return 0;
  const std::size_t per = min_element_size == 0 ? 1 : min_element_size;
  // Dividing avoids the overflow that n * per could cause. With 100 bytes left and 43 per element,
  // 2 passes and 3 is refused.
  if (n > (input_.size() - pos_) / per) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::string debug_byte(std::optional<std::uint8_t> byte) {
  if (!byte) return "None";
  return "Some(" + std::to_string(*byte) + ")";
}

}  // namespace tovel::sync_protocol
