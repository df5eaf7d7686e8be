/*
 * Moves text to and from CLIPBOARD over the shared connection, with line endings normalised in
 * both directions. Writes report their outcome to the log on the way back to the caller, while
 * reads are not logged here.
 */
#include "features/clipboard/text.hpp"

#include "kernel/log/log.hpp"

namespace tovel::clipboard {

namespace {

constexpr std::string_view kPrimaryTarget = "tovel::features::clipboard::primary";

}  // namespace

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the LF of a CR LF pair, since the CR has already produced one: "a\r\n\rb" becomes
    // "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

Result<void> log_clipboard_write(std::string_view route, std::size_t bytes, Result<void> outcome) {
  const std::string_view target = route == "primary" ? kPrimaryTarget : kTarget;
  if (outcome) {
    log::info(target, "clipboard write", {{"route", route}, {"bytes", bytes}, {"outcome", "written"}});
  } else {
    // The event carries the size and the error but not the copied text.
    const std::string error = outcome.error().message();
    log::info(target, "clipboard write",
              {{"route", route}, {"bytes", bytes}, {"outcome", "refused"}, {"error", error}});
  }
  return outcome;
}

Result<void> copy_text(SystemClipboard& clipboard, std::string_view text) {
  const std::string normalized = normalize_line_endings(text);
  auto outcome = clipboard.with_shared<void>([&](ClipboardBackend& backend) {
    return backend.write_text(normalized, WriteOptions{Selection::Clipboard, false});
  });
  // The size logged is that after normalising, so "a\r\nb" counts as 3 bytes.
  return log_clipboard_write("text", normalized.size(), std::move(outcome));
}

Result<std::string> read_clipboard_text(SystemClipboard& clipboard) {
  auto read = clipboard.with_shared<std::optional<std::string>>(
      [](ClipboardBackend& backend) { return backend.read_text(Selection::Clipboard); });
  // A failed read stays an error, distinct from a clipboard without text.
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty clipboard, or one holding only other formats, reads as "".
  if (!*read) return std::string();
  return normalize_line_endings(**read);
}

}  // namespace tovel::clipboard
