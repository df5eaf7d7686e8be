// The system clipboard over GTK 3: the backend of the shell's clipboard plug-in. GTK is touched only
// on the thread that opened it (the main thread); calls from other threads are handed to it and
// answered through GTK's asynchronous requests, each waited for at most `answer_wait`, so a
// clipboard owner that never answers cannot hang a command.
#pragma once

#include <chrono>
#include <memory>

#include "features/clipboard/backend.hpp"
#include "features/clipboard/system_clipboard.hpp"

namespace tovel::shell {

inline constexpr std::chrono::milliseconds kClipboardAnswerWait{3000};

// On the GTK thread, after the toolkit is up: a connection to the default display's clipboards, or
// the `Clipboard` error that there is none. Every handle reaches the same process-wide selections,
// and releasing one never gives a selection up.
Result<std::shared_ptr<clipboard::ClipboardBackend>> open_gtk_clipboard(
    std::chrono::milliseconds answer_wait = kClipboardAnswerWait);

// On the GTK thread: opens the shared connection (or keeps its error) and lets fresh connections be
// opened from any thread.
void connect_gtk_clipboard(clipboard::SystemClipboard& system,
                           std::chrono::milliseconds answer_wait = kClipboardAnswerWait);

}  // namespace tovel::shell
