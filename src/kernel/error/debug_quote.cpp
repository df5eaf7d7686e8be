#include "kernel/error/debug_quote.hpp"

#include <cstdio>

namespace tovel {

namespace detail {
// A text in double quotes with quotation marks, backslashes and control characters escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}
}  // namespace detail

}  // namespace tovel
