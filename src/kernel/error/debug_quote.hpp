#pragma once

#include <string>
#include <string_view>

namespace tovel {

namespace detail {
// A text in double quotes with quotation marks, backslashes and control characters escaped (debug forms).
std::string debug_quote(std::string_view text);
}  // namespace detail

}  // namespace tovel
