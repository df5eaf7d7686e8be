/*
 * Writes normalised text to the PRIMARY selection over a newly opened connection and turns a
 * failure into a debug log entry, so callers never see it.
 */
#include "features/clipboard/primary/primary.hpp"

#include "features/clipboard/text.hpp"
#include "kernel/log/log.hpp"

namespace tovel::clipboard {

void set_primary_selection(SystemClipboard& clipboard, std::string_view text) {
  const std::string normalized = normalize_line_endings(text);
  // Folds a failed open and a failed write into one outcome, so both take the same logging path
  // below.
  Result<void> outcome = [&]() -> Result<void> {
    auto connection = clipboard.open_fresh();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return (*connection)->write_text(normalized, WriteOptions{Selection::Primary, false});
  }();
  if (outcome) {
    (void)log_clipboard_write("primary", normalized.size(), std::move(outcome));
    return;
  }
  const std::string error = outcome.error().message();
  log::debug("tovel::features::clipboard::primary", kPrimaryDeclined, {{"error", error}});
}

}  // namespace tovel::clipboard
