#pragma once
// Small Unicode helpers over ICU. The header stays free of ICU so that components
// including it do not pull ICU's headers along.

#include <cstddef>
#include <string>
#include <string_view>

namespace tovel::unicode {

// One decoded code point and the number of bytes it took. Ill-formed UTF-8 decodes
// as U+FFFD taking one byte, so a walk always advances.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
Decoded decode_utf8(std::string_view text, std::size_t pos);

// Length in bytes of the character starting at pos (1 for ill-formed bytes).
std::size_t char_len(std::string_view text, std::size_t pos);

// Start of the character that ends right before pos (pos must be > 0).
std::size_t prev_char_start(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of cp.
void append_utf8(std::string& out, char32_t cp);

// The 25 code points with the White_Space property, from our own fixed table.
bool is_white_space(char32_t cp);

// Alphabetic or numeric (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// The Alphabetic property.
bool is_alphabetic(char32_t cp);

// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);

// Full (context-sensitive, length-changing) lowercase mapping, locale independent. Texts of 2 GiB or
// more are returned unchanged (ICU cannot hold them).
std::string to_lower_full(std::string_view text);

// Full uppercase mapping, locale independent; the same limit as above.
std::string to_upper_full(std::string_view text);

// Canonical composition (NFC); texts of 2 GiB or more are returned unchanged.
std::string to_nfc(std::string_view text);

}  // namespace tovel::unicode
