// The system clipboard of the process: the one shared connection that the clipboard plug-in opens at
// start-up (or the error that kept it from opening), and the way to open a fresh connection for a
// single operation. Without a display (the headless harness, the command-line tools) it keeps the
// error it was built with, and every use answers that error's text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "features/clipboard/backend.hpp"

namespace tovel::clipboard {

// What the clipboard answers when no connection was ever opened.
inline constexpr std::string_view kNoDisplayText = "no display is open, so the system clipboard cannot be reached";

class SystemClipboard {
 public:
  explicit SystemClipboard(std::string unavailable_text = std::string(kNoDisplayText));

  // The plug-in, once at start-up. `serve_pending` runs the owner's pending work when a caller on the
  // owning thread must wait for another thread's clipboard call (the exit's bounded wait).
  void connect(Result<std::shared_ptr<ClipboardBackend>> shared, ClipboardOpener fresh,
               std::function<void()> serve_pending = {});

  // Runs `use` on the shared connection under its lock, one write or read at a time; the kept error
  // when there is no connection.
  template <class T>
  Result<T> with_shared(const std::function<Result<T>(ClipboardBackend&)>& use) {
    std::shared_ptr<ClipboardBackend> backend;
    {
      std::lock_guard lock(mutex_);
      if (!shared_) return std::unexpected(AppError::clipboard(error_text_));
      backend = shared_;
    }
    std::lock_guard use_lock(use_mutex_);
    return use(*backend);
  }

  // A connection for one operation; released when the last handle goes.
  Result<std::shared_ptr<ClipboardBackend>> open_fresh() const;
  void serve_pending() const;

 private:
  mutable std::mutex mutex_;
  std::mutex use_mutex_;
  std::shared_ptr<ClipboardBackend> shared_;
  std::string error_text_;
  ClipboardOpener fresh_;
  std::function<void()> serve_pending_;
};

}  // namespace tovel::clipboard
