/*
 * Guards the connection, opener, callback and error text with one mutex, and copies out what a
 * call needs before running it unlocked.
 */
#include "features/clipboard/system_clipboard.hpp"

namespace tovel::clipboard {

SystemClipboard::SystemClipboard(std::string unavailable_text) : error_text_(std::move(unavailable_text)) {}

void SystemClipboard::connect(Result<std::shared_ptr<ClipboardBackend>> shared, ClipboardOpener fresh,
                              std::function<void()> serve_pending) {
  std::lock_guard lock(mutex_);
  // A successful result holding a null pointer also counts as no connection, but then the earlier
  // error text stays.
  if (shared && *shared) {
    shared_ = std::move(*shared);
  } else {
    shared_.reset();
    // The error's own text, without the "clipboard error: " its display adds.
    if (!shared) error_text_ = shared.error().text() ? *shared.error().text() : shared.error().message();
  }
  fresh_ = std::move(fresh);
  serve_pending_ = std::move(serve_pending);
}

Result<std::shared_ptr<ClipboardBackend>> SystemClipboard::open_fresh() const {
  ClipboardOpener fresh;
  {
    std::lock_guard lock(mutex_);
    if (!fresh_) return std::unexpected(AppError::clipboard(error_text_));
    fresh = fresh_;
  }
  return fresh();
}

void SystemClipboard::serve_pending() const {
  std::function<void()> serve;
  {
    std::lock_guard lock(mutex_);
    serve = serve_pending_;
  }
  // Running this unlocked lets the pending work use the clipboard itself without deadlocking on
  // `mutex_`.
  if (serve) serve();
}

}  // namespace tovel::clipboard
