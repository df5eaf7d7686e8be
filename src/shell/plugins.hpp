// Plug-ins of the shell, initialised in registration order. Hooks that touch the window or the web
// view take them as opaque pointers (GtkWindow*, WebKitWebView*) so this header stays free of GTK.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/command/command.hpp"

namespace tovel::shell {

// What the shell knows of a link activation when it asks the plug-ins.
struct LinkActivation {
  std::string url;
  bool primary_button = false;
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool alt = false;
  bool new_window = false;  // the link's target is a new window
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once, in registration order, before the window exists.
  virtual void setup(AppHandle& app) { (void)app; }
  virtual void on_window_created(void* gtk_window, std::string_view label) { (void)gtk_window, (void)label; }
  virtual void on_web_view_created(void* webkit_web_view, std::string_view label) {
    (void)webkit_web_view, (void)label;
  }
  // Called before a window closes (the window-state plug-in saves it here).
  virtual void on_window_closing(void* gtk_window, std::string_view label) { (void)gtk_window, (void)label; }
  // A link activation the plug-in takes over (true: the web view must not navigate).
  virtual bool on_link_activated(const LinkActivation& link) {
    (void)link;
    return false;
  }
  // A navigation verdict: nothing when the plug-in has no opinion.
  virtual std::optional<bool> on_navigation(std::string_view webview_label, std::string_view url) {
    (void)webview_label, (void)url;
    return std::nullopt;
  }
};

// Whether the opener hands this activation to the desktop: primary button, neither Meta nor Alt,
// a new-window target or Ctrl/Shift held, and an http, https, mailto or tel address.
bool opener_takes_link(const LinkActivation& link);

// Empty marker states of the program's own plug-ins that have nothing to do on this platform.
struct IosPluginMarker {};
struct ActivityPluginMarker {};
struct SharePluginMarker {};
struct VoicePluginMarker {};

// The plug-ins in registration order: navigation, dialogs, file access, opener, clipboard,
// notifications, haptics, tovel-ios, tovel-activity, tovel-share, tovel-voice, tovel-android,
// window state, updater.
std::vector<std::unique_ptr<Plugin>> default_plugins(std::string app_id);

}  // namespace tovel::shell
