// Copying and reading text through the shared connection, the line-ending rule every clipboard text
// passes, and the log event of a clipboard write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "features/clipboard/system_clipboard.hpp"

namespace tovel::clipboard {

inline constexpr std::string_view kTarget = "tovel::features::clipboard";

// Every CR LF pair and every lone CR becomes LF; everything else is copied unchanged.
std::string normalize_line_endings(std::string_view text);

// Emits "clipboard write" with `route` ("text", "primary", "image"), the byte count and the outcome
// ("written", or "refused" with the error), and hands the outcome back unchanged.
Result<void> log_clipboard_write(std::string_view route, std::size_t bytes, Result<void> outcome);

// Puts the normalised text on CLIPBOARD.
Result<void> copy_text(SystemClipboard& clipboard, std::string_view text);

// CLIPBOARD's text with normalised line endings; "" when it holds no text.
Result<std::string> read_clipboard_text(SystemClipboard& clipboard);

}  // namespace tovel::clipboard
