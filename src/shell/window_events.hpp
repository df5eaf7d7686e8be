// The window events the core hears about: drops from other programs on the web view (file lists and
// text) and focus changes of the window. Drags inside the page stay the web view's own.
#pragma once

#include <string>

#include "kernel/command/command.hpp"

namespace tovel::shell {

// Connects the handlers; `gtk_window` is a GtkWidget*, `web_view` a WebKitWebView*. `app` must
// outlive the window.
void install_window_events(void* gtk_window, void* web_view, AppHandle& app, std::string label);

}  // namespace tovel::shell
