// The PRIMARY selection: the text a middle click pastes.
#pragma once

#include <string_view>

#include "features/clipboard/system_clipboard.hpp"

namespace tovel::clipboard {

inline constexpr std::string_view kPrimaryDeclined = "PRIMARY selection write declined (unsupported session?)";

// Offers the normalised text as PRIMARY through a fresh connection. Sessions without a primary
// selection exist (some Wayland compositors), so a refusal is only logged at debug level.
void set_primary_selection(SystemClipboard& clipboard, std::string_view text);

}  // namespace tovel::clipboard
