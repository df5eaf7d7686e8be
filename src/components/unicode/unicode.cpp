/*
 * Decodes and encodes UTF-8, classifies code points, trims white space, and maps case or composes
 * text through ICU. The decoder underlies the walking and trimming functions: it pairs a code
 * point with its byte length, and the walkers step by that length. Case mapping and NFC convert to
 * an ICU string and back, and return a copy of the input when it is too long for ICU. No state is
 * kept between calls.
 */
#include "components/unicode/unicode.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tovel::unicode {

// pos must be below s.size(), since the first byte is read unchecked. The lead byte sets how many
// continuation bytes follow, and each adds six bits: E2 82 AC starts at 0x02, becomes 0x82, then
// 0x20AC, with length 3.
Decoded decode_utf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + need >= s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 AF would give 0x2F, below the 0x80 a two-byte form must reach.
  // Surrogates and values above 0x10FFFF are ill-formed too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

std::size_t char_len(std::string_view s, std::size_t pos) { return decode_utf8(s, pos).len; }

std::size_t prev_char_start(std::string_view s, std::size_t pos) {
  // Step back over at most three continuation bytes and check that the
  // character found there really ends at pos.
  std::size_t start = pos - 1;
  // The fourth step back is for the lead byte of a four-byte character; back <= pos keeps cand
  // from wrapping below zero.
  for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
    const std::size_t cand = pos - back;
    const auto b = static_cast<unsigned char>(s[cand]);
    if ((b & 0xC0) != 0x80) {
      // For 'a' followed by a stray 0x80 and pos 2, the 'a' ends at 1, not 2, so start stays 1 and
      // the stray byte counts as its own character, just as in a forward walk.
      if (cand + decode_utf8(s, cand).len == pos) start = cand;
      break;
    }
  }
  return start;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2000: case 0x2001: case 0x2002:
    case 0x2003: case 0x2004: case 0x2005: case 0x2006: case 0x2007: case 0x2008:
    case 0x2009: case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = decode_utf8(s, i);
    if (!is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_white_space_start(s);
  std::size_t end = s.size();
  // Text that was all white space is already empty here, so prev_char_start is never called with
  // 0.
  while (end > 0) {
    const std::size_t start = prev_char_start(s, end);
    if (!is_white_space(decode_utf8(s, start).cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

namespace {

// ICU measures text in 32-bit lengths; a longer text is left as it is rather than cut short.
bool fits_icu(std::string_view s) { return s.size() <= static_cast<std::size_t>(INT32_MAX); }

// Callers check fits_icu first, because the length is narrowed to 32 bits. Ill-formed bytes become
// U+FFFD in the conversion.
icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  bool ascii = true;
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII skips ICU and its length limit; one byte from 0x80 up sends the whole text through
  // ICU.
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!fits_icu(s)) return std::string(s);
  auto u = to_icu(s);
  // The root locale keeps the result independent of the user's language: 'I' becomes 'i' even on a
  // Turkish system.
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper_full(std::string_view s) {
  if (!fits_icu(s)) return std::string(s);
  auto u = to_icu(s);
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr || !fits_icu(s)) return std::string(s);
  const auto u = to_icu(s);
  const auto out = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  return from_icu(out);
}

}  // namespace tovel::unicode
