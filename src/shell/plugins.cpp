#include "shell/plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "features/clipboard/system_clipboard.hpp"
#include "kernel/log/log.hpp"
#include "shell/clipboard/gtk_clipboard.hpp"
#include "shell/ipc.hpp"
#include "shell/navigation_guard.hpp"
#include "shell/window_state.hpp"

namespace tovel::shell {

namespace {

// 1. The program's own navigation plug-in: its one hook is the navigation guard.
class NavigationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "navigation"; }
  std::optional<bool> on_navigation(std::string_view label, std::string_view url) override {
    return guard_navigation(label, url);
  }
};

// 2. Dialogs: the page's alert and confirm become native dialogs (WebKit's own GTK dialogs).
class DialogsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialogs"; }
};

// 3. File access: its commands join the command table with the features that need them.
class FileAccessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "file access"; }
};

// 4. Opener: qualifying link activations go to the desktop's handler instead of the web view.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool on_link_activated(const LinkActivation& link) override {
    if (!opener_takes_link(link)) return false;
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(link.url.c_str(), nullptr, &error)) {
      log::warn("tovel::shell::opener", "could not open a link in the desktop",
                {{"scheme", url_scheme(link.url)}, {"error", error ? error->message : ""}});
      if (error) g_error_free(error);
    }
    return true;
  }
};

// 5. Clipboard: opens the one shared connection to the system clipboard (or keeps its error).
class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard"; }
  void setup(AppHandle& app) override {
    if (auto system = app.states().get<clipboard::SystemClipboard>()) connect_gtk_clipboard(*system);
  }
};

// 6. Notifications: the page's Notification interface, served by the desktop's notifications.
class NotificationsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notifications"; }
  void on_web_view_created(void* web_view, std::string_view) override {
    // WebKit answers a permission request made outside a click "denied" without asking us, and
    // reminders are switched on through a settings write that answers later. Our own page may
    // always notify (whether reminders come is the person's setting), so every page process it
    // starts, after a crash too, is told so up front.
    g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(web_view)), "initialize-notification-permissions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                       const std::string app(kAppOrigin);
                       WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(app.c_str());
                       GList* allowed = g_list_append(nullptr, origin);
                       webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
                       g_list_free(allowed);
                       webkit_security_origin_unref(origin);
                     }),
                     nullptr);
    g_signal_connect(web_view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                       if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
                         webkit_permission_request_allow(request);
                         return TRUE;
                       }
                       webkit_permission_request_deny(request);
                       return TRUE;
                     }),
                     nullptr);
  }
};

// 7. Haptics: no haptic hardware on the desktop.
class HapticsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "haptics"; }
};

// 8-11. The program's own plug-ins that only leave a marker state on this platform.
template <class Marker>
class MarkerPlugin final : public Plugin {
 public:
  explicit MarkerPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  void setup(AppHandle& app) override { app.states().manage(std::make_shared<Marker>()); }

 private:
  std::string_view name_;
};

// 12. tovel-android: nothing on this platform.
class AndroidPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tovel-android"; }
};

// 13. Window state: restores each window from ".window-state.json" and saves it when it closes.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(std::string app_id) : path_(window_state_path(app_id)) {}
  std::string_view name() const override { return "window state"; }

  void on_window_created(void* gtk_window, std::string_view label) override {
    if (!path_) return;
    const auto states = load_window_states(*path_);
    auto it = states.find(std::string(label));
    if (it == states.end()) return;
    const WindowGeometry& g = it->second;
    auto* window = GTK_WINDOW(gtk_window);
    gtk_window_set_default_size(window, g.width, g.height);
    gtk_window_move(window, g.x, g.y);
    gtk_window_set_decorated(window, g.decorated);
    if (g.maximized) gtk_window_maximize(window);
    if (g.fullscreen) gtk_window_fullscreen(window);
  }

  void on_window_closing(void* gtk_window, std::string_view label) override {
    if (!path_) return;
    auto* window = GTK_WINDOW(gtk_window);
    WindowGeometry g;
    gtk_window_get_size(window, &g.width, &g.height);
    gtk_window_get_position(window, &g.x, &g.y);
    g.maximized = gtk_window_is_maximized(window);
    g.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    g.decorated = gtk_window_get_decorated(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    g.fullscreen = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    auto states = load_window_states(*path_);
    auto& entry = states[std::string(label)];
    const bool had_entry = entry.width > 0;
    entry = geometry_to_keep(g, had_entry ? std::optional<WindowGeometry>(entry) : std::nullopt);
    if (!save_window_states(*path_, states)) {
      log::warn("tovel::shell::window_state", "could not save the window state", {});
    }
  }

 private:
  std::optional<std::filesystem::path> path_;
};

// 14. Updater: its commands join with the updates feature.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
};

}  // namespace

bool opener_takes_link(const LinkActivation& link) {
  if (!link.primary_button || link.meta || link.alt) return false;
  if (!link.new_window && !link.ctrl && !link.shift) return false;
  const std::string_view scheme = url_scheme(link.url);
  std::string lower(scheme);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower == "http" || lower == "https" || lower == "mailto" || lower == "tel";
}

std::vector<std::unique_ptr<Plugin>> default_plugins(std::string app_id) {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<NavigationPlugin>());
  plugins.push_back(std::make_unique<DialogsPlugin>());
  plugins.push_back(std::make_unique<FileAccessPlugin>());
  plugins.push_back(std::make_unique<OpenerPlugin>());
  plugins.push_back(std::make_unique<ClipboardPlugin>());
  plugins.push_back(std::make_unique<NotificationsPlugin>());
  plugins.push_back(std::make_unique<HapticsPlugin>());
  plugins.push_back(std::make_unique<MarkerPlugin<IosPluginMarker>>("tovel-ios"));
  plugins.push_back(std::make_unique<MarkerPlugin<ActivityPluginMarker>>("tovel-activity"));
  plugins.push_back(std::make_unique<MarkerPlugin<SharePluginMarker>>("tovel-share"));
  plugins.push_back(std::make_unique<MarkerPlugin<VoicePluginMarker>>("tovel-voice"));
  plugins.push_back(std::make_unique<AndroidPlugin>());
  plugins.push_back(std::make_unique<WindowStatePlugin>(std::move(app_id)));
  plugins.push_back(std::make_unique<UpdaterPlugin>());
  return plugins;
}

}  // namespace tovel::shell
