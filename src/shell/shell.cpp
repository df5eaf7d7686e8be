/*
 * Runs a GTK main loop around a WebKit window and serves the page, vault files and commands to it
 * in-process through the tovel, asset and ipc URI schemes. Shell::run() starts GTK, then makes the
 * command thread, the body intake, the web context and the window in that order; setup and the
 * first page load follow once the loop turns. A command comes in as an ipc request on the main
 * thread, is checked and read without blocking, is parsed on the intake's thread, goes to the
 * command thread, and its answer returns to the main thread. GTK and WebKit objects are used on
 * the main thread, so other threads hand work over through the GLib main context. Ordinary endings
 * meet in quit(), which keeps the code that run() returns.
 */
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <utility>

#include "features/updates/install/restart.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/services.hpp"
#include "kernel/log/log.hpp"
#include "kernel/log/start_trace.hpp"
#include "shell/asset_scope.hpp"
#include "shell/assets.hpp"
#include "shell/command_thread.hpp"
#include "shell/ipc.hpp"
#include "shell/ipc_intake.hpp"
#include "shell/navigation_guard.hpp"
#include "shell/rasteriser.hpp"
#include "shell/web_extension_dir.hpp"
#include "shell/window_events.hpp"

namespace tovel::shell {

namespace {

constexpr std::string_view kTarget = "tovel::shell";
// More page ends than this within the window and the shell gives up reloading.
constexpr std::size_t kPageReloadsPerWindow = 3;
// The window slides: older ends are dropped when a new one comes. After ends at 0 s, 10 s and 20
// s, a fourth at 30 s brings the dialog, while a fourth at 65 s finds the first expired, counts
// three and loads the page again.
constexpr auto kPageEndWindow = std::chrono::minutes(1);
constexpr const char* kPageLostTitle = "Tovel's window stopped working";
constexpr const char* kPageLostBody =
    "The window's content ended unexpectedly several times in a row. Your saved notes are untouched, and "
    "text you had not saved yet is offered again when you next open its note.";
// The desktop entry's id (packaging/ installs "app.tovel.Tovel.desktop").
constexpr const char* kDesktopId = "app.tovel.Tovel";
// Each call's time in the core, at debug level: which commands a start waits on, and for how long.
constexpr std::string_view kIpcTarget = "tovel::shell::ipc";
// A failed setup step: the dialog's title, and the status the process ends with.
constexpr const char* kSetupFailedTitle = "Tovel could not start";
constexpr int kSetupFailedStatus = 101;

// Runs `fn` on the main thread (at once when called there).
void on_main_thread(std::function<void()> fn) {
  // GLib passes one plain pointer, so the function goes on the heap. The destroy callback below
  // deletes it after the run, whether that happened at once or later from the loop.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // When GLib calls the function directly it repeats it for as long as it returns true, so
        // this value matters on the immediate path as well.
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Ends the request as a failed load, without a status or a body; refuse_ipc() is the variant whose
// reason the page can read. The error stays ours and is freed after the call.
void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a request from memory with a status and headers. The references dropped at the end are
// this function's own; the response keeps the stream, and the stream the bytes, until WebKit has
// finished with them.
void finish_bytes(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
                  const char* content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The bytes take the body over: a note's reply is not copied once more on its way out.
  auto* owned = new std::string(std::move(body));
  // The bytes point into `owned`, so data() is taken after the move: a short string keeps its
  // characters inside the string object, and an address taken from `body` would be stale. The
  // string must not change from here on.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             +[](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // Reading the size through `owned` is still valid here, because our reference to the bytes, and
  // with it the string, is let go only at the end.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  // Replaces where the loop above appends, so one Content-Type remains even if the caller's list
  // held its own.
  soup_message_headers_replace(soup, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events to the page.

struct WebViewEventSink::State {
  std::mutex mutex;
  WebKitWebView* view = nullptr;  // read and written on the main thread only
};

// The state is shared so that an event waiting for the main thread can outlive the sink: the
// queued closure holds its own reference.
WebViewEventSink::WebViewEventSink() : state_(std::make_shared<State>()) {}
WebViewEventSink::~WebViewEventSink() = default;

// Can be called from any thread, as the script is finished here and only its text crosses over.
// Event "saved" with payload {"id":1} ends in dispatch("saved",{"id":1}); the && guard makes it do
// nothing while the page has no dispatcher. Invalid UTF-8 is replaced, where the default handler
// would throw.
void WebViewEventSink::emit(std::string_view event, const Json& payload) {
  std::string script = "window.__TOVEL_EVENTS__&&window.__TOVEL_EVENTS__.dispatch(" +
                       Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  on_main_thread([state = state_, script = std::move(script), name = std::string(event)] {
    // Checked when the event runs, not when it was emitted, so one queued before detach() is
    // dropped and does not reach a destroyed view.
    if (!state->view) {
      log::debug(kTarget, "an event arrived before the page; dropping it", {{"event", name}});
      return;
    }
    // No callback is given, so an exception thrown by the page's handler is not reported back to
    // the emitter.
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

// The pointer must be a WebKitWebView, since the cast checks nothing. Like detach(), this belongs
// on the main thread, because emit()'s closure reads the pointer there without a lock.
void WebViewEventSink::attach(void* web_view) { state_->view = static_cast<WebKitWebView*>(web_view); }
void WebViewEventSink::detach() { state_->view = nullptr; }

// ---------------------------------------------------------------------------------------------
// The shell.

namespace {

// Signal handlers, scheme handlers and timers hold a raw pointer to this object, so it must
// outlive the main loop. run_shell() ensures that by keeping it on its stack around run().
class Shell final : public app::MainWindowControl {
 public:
  explicit Shell(ShellConfig config) : cfg_(std::move(config)) {}

  std::expected<int, std::string> run();

  // MainWindowControl (main thread).
  bool exists() const override { return window_ != nullptr; }
  // Takes the same path as a person closing the window, so the "delete-event" handler and its
  // plug-ins run first. An empty result means the close was asked for, not that the window is
  // gone.
  std::optional<std::string> request_close() override {
    if (!window_) return "there is no main window";
    gtk_window_close(GTK_WINDOW(window_));
    return std::nullopt;
  }
  // The window is hidden and not destroyed: exists() stays true, the page keeps running and the
  // main loop goes on.
  void hide() override {
    if (window_) gtk_widget_hide(window_);
  }
  std::optional<bool> prefers_dark() const override;
  std::optional<std::string> set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) override;

  // The updater's restart: an exit request with a code, handed to the main loop from any thread;
  // false when the loop is not running to take it.
  bool post_exit_request(int code);

 private:
  void build_web_context();
  void build_window();
  void run_setup();
  // A modal error dialog; the process ends with `status` when it is dismissed.
  void show_exit_dialog(const std::string& title, const std::string& body, int status);
  void request_exit(std::optional<int> code);
  void quit(int code);

  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  // Hands the body to the intake; the call it reads goes on to the command thread.
  void dispatch_ipc(WebKitURISchemeRequest* request, const std::string& uri, const std::string& content_type,
                    std::string body);
  // From the intake's thread: the call as an invocation on the command thread.
  void deliver_ipc(WebKitURISchemeRequest* request, WebKitWebView* window, IpcCall call,
                   std::chrono::steady_clock::time_point received);
  struct IpcBodyRead;
  static void continue_ipc_read(IpcBodyRead* read);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // The page's process ended under it (a crash, or the engine's memory limit): load the page again so
  // the window does not stay blank; unsaved editor text comes back from its recovery slot.
  void page_process_ended(WebKitWebProcessTerminationReason reason);

  // The display smoke check.
  void start_self_check();
  void self_check_step();
  void finish_self_check(const std::string& failure);

  ShellConfig cfg_;
  // Null before build_window() and again after the window's "destroy" signal, which clears `view_`
  // with it. GTK owns both widgets, so callbacks that may run late test these pointers first.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<CommandThread> commands_;
  // Declared after the command thread, so it stops first: a body in hand is still delivered.
  std::unique_ptr<IpcIntake> intake_;
  AssetScope assets_;
  // The value run() returns. The "destroy" handler passes it back into quit(), so closing the
  // window keeps a code that was set earlier.
  int exit_code_ = 0;
  int exit_dialog_status_ = 1;
  // Atomic because post_exit_request() reads it from other threads, while run() and quit() write
  // it on the main thread.
  std::atomic<bool> loop_running_{false};
  // Set by the first finished load and not cleared, so a reload after the page's process ended
  // neither logs the start stages again nor begins a second smoke check.
  bool page_loaded_once_ = false;
  std::deque<std::chrono::steady_clock::time_point> page_ends_;  // recent ones, to stop a reload loop
  std::vector<std::string> refused_navigations_;  // schemes, for the smoke check

  // Progress kept between main loop callbacks: `step` selects the next case, `report` becomes the
  // JSON file, and the last three fields belong to the navigation being tried.
  struct SelfCheck {
    int step = 0;
    Json report = Json::object();
    std::size_t refused_before = 0;
    std::string pending_url;
    int polls = 0;
  } check_;
};

// Dark when the preference flag is set or the theme's name ends in "-dark" or ":dark" in any
// letter case: "Adwaita-Dark" counts, "Darkroom" does not. An empty result means GTK has no
// settings to ask, which is not the same as light.
std::optional<bool> Shell::prefers_dark() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // The theme's name comes back as a copy to be freed. It may be null, and then the flag alone
  // decides.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark;
  if (theme) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(theme);
  }
  return dark;
}

// Colours both the GTK window, through a style sheet, and the web view drawn inside it. If the
// style fails to load, the view is still coloured and the reason is returned.
std::optional<std::string> Shell::set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (!window_ || !view_) return "there is no main window";
  // GdkRGBA wants channels from 0 to 1: 255 becomes 1.0 and 128 about 0.502.
  const GdkRGBA rgba{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
  GtkCssProvider* css = gtk_css_provider_new();
  gchar* text = g_strdup_printf("window { background-color: rgba(%u,%u,%u,%.3f); }", r, g, b, a / 255.0);
  GError* error = nullptr;
  const bool ok = gtk_css_provider_load_from_data(css, text, -1, &error);
  g_free(text);
  std::optional<std::string> failure;
  if (ok) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    failure = error ? error->message : "the window's style did not load";
    if (error) g_error_free(error);
  }
  // Drops only our reference; the style context took its own if the provider was added.
  g_object_unref(css);
  webkit_web_view_set_background_color(view_, &rgba);
  return failure;
}

// Must run before build_window(), which creates the view inside this context and relies on the
// schemes being registered.
void Shell::build_web_context() {
  web_context_ = webkit_web_context_new();
  // The web process's module (it hands memory back after a long note closes), set before the first
  // web process starts. The window works the same without it.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link to the running program cannot be read, `ec` is set and the result counts as no
  // directory, so an empty path is not searched.
  if (auto dir = ec ? std::nullopt : web_extension_dir(program)) {
    webkit_web_context_set_web_extensions_directory(web_context_, dir->c_str());
  } else {
    log::debug(kTarget, "the web process's module is not beside the program; the window goes without it");
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // WebKit then treats these schemes as it treats HTTPS, for example when it decides what is mixed
  // content on a page.
  for (const char* scheme : {"tovel", "asset", "ipc"}) webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  // The page comes from the tovel scheme, so its fetches to ipc and asset cross origins. WebKit
  // lets such fetches through only for schemes marked this way; serve_ipc() answers the preflight
  // that can come first.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
  webkit_web_context_register_uri_scheme(
      web_context_, "tovel",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve_app(request); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, "asset",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve_asset(request); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      web_context_, "ipc",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve_ipc(request); }, this,
      nullptr);
  if (cfg_.automation) {
    // A WebDriver session drives the one main view; it never gets a window of its own.
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "tovel");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session gets the existing view. `view_` is read when the session
                       // asks, not when the handler is connected, because the context is built
                       // before the view.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                                          return static_cast<Shell*>(shell)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }
}

// Builds the window, the view and their signal handlers, but loads nothing: run_setup() starts the
// page once setup has succeeded. Handlers are connected before that load so that its first events
// are seen.
void Shell::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), cfg_.context.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg_.context.width, cfg_.context.height);
  // Plug-ins see the window after its default size is set and before it is shown, so a size or
  // position set here holds from the first showing.
  for (auto& plugin : cfg_.plugins) plugin->on_window_created(window_, kMainLabel);

  // Both properties can be given only at construction, so the view is made with g_object_new and
  // not adjusted afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "is-controlled-by-automation", cfg_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  for (auto& plugin : cfg_.plugins) plugin->on_web_view_created(view_, kMainLabel);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<Shell*>(self)->decide_policy(d, t);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     if (shell->page_loaded_once_) return;
                     if (event == WEBKIT_LOAD_COMMITTED) log::startup_stage("page committed");
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     log::startup_stage("page loaded");
                     shell->page_loaded_once_ = true;
                     if (shell->cfg_.self_check_dir) shell->start_self_check();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<Shell*>(self)->page_process_ended(reason);
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     // The window's closing path: let the plug-ins (window state) see it, then close.
                     for (auto& plugin : static_cast<Shell*>(self)->cfg_.plugins) plugin->on_window_closing(w, kMainLabel);
                     // FALSE lets the close go on. Unless another handler stops it, GTK destroys
                     // the window, and the "destroy" handler below ends the loop.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     // The sink is detached and both pointers cleared before quit(), so events and
                     // callbacks still queued find null and not a destroyed widget.
                     shell->cfg_.events->detach();
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     shell->quit(shell->exit_code_);
                   }),
                   this);
  install_window_events(window_, view_, *cfg_.app, std::string(kMainLabel));
  cfg_.events->attach(view_);
  if (log::enabled(log::kStartupTarget, log::Level::Debug)) {
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       // "map-event" comes again whenever a hidden window is shown, so the flag
                       // limits the start trace to the first time.
                       static bool once = false;
                       if (!std::exchange(once, true)) log::startup_stage("window mapped");
                       return FALSE;
                     }),
                     nullptr);
  }
  gtk_widget_show_all(window_);
}

// Returns TRUE when the decision was made here and FALSE to leave it to WebKit. The order matters:
// a link is offered to the plug-ins first, so one that would open a new window can be handled by
// them before new windows are refused below.
gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A response decision is another type, without a navigation action, so the cast below would not
  // hold for it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_c ? uri_c : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    // Button 1 is the primary one; a navigation without a mouse button reports 0 and gives false.
    // Meta and Super are folded into one flag, so either key sets it.
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkActivation link{uri,
                        webkit_navigation_action_get_mouse_button(action) == 1,
                        (modifiers & GDK_CONTROL_MASK) != 0,
                        (modifiers & GDK_SHIFT_MASK) != 0,
                        (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
                        (modifiers & GDK_MOD1_MASK) != 0,
                        new_window};
    // The first plug-in to take the link settles it: the view stays where it is and later plug-ins
    // are not asked.
    for (auto& plugin : cfg_.plugins) {
      if (plugin->on_link_activated(link)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  // A WebDriver session opens its browsing context on an empty page before the test loads ours.
  if (cfg_.automation && uri == "about:blank") return FALSE;
  for (auto& plugin : cfg_.plugins) {
    // The verdict has three states: empty means no opinion, true allows, false refuses. One
    // refusal is enough, while an allowance does not stop the remaining plug-ins from being asked.
    if (auto verdict = plugin->on_navigation(kMainLabel, uri); verdict && !*verdict) {
      // The smoke check recognises a refusal by this list growing, so the entry has to be added
      // for each one.
      refused_navigations_.emplace_back(url_scheme(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (new_window) {
    webkit_policy_decision_ignore(decision);  // the application never opens a second web view
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void Shell::serve_app(WebKitURISchemeRequest* request) {
  const auto started = std::chrono::steady_clock::now();
  if (commands_ && commands_->refusing()) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "this launch was refused");
    return;
  }
  const EmbeddedAsset* asset = find_asset(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "no such page");
    return;
  }
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    finish_error(request, G_IO_ERROR_INVALID_DATA, "the embedded page is damaged");
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // The policy goes with HTML alone, since it governs a document and the files that document
  // loads.
  if (is_html(*asset)) headers.emplace_back("Content-Security-Policy", cfg_.context.content_security_policy);
  headers.emplace_back("Cache-Control", "no-store");
  // Taken before the move below, which hands the bytes over and leaves nothing dependable to
  // measure for the log.
  const std::size_t size = bytes->size();
  finish_bytes(request, 200, "OK", std::move(*bytes), asset->content_type, headers);
  log::debug(log::kStartupTarget, "served a page file",
             {{"path", std::string_view(webkit_uri_scheme_request_get_path(request))},
              {"bytes", size},
              {"ms", log::elapsed_ms(started)}});
}

// Serves a file from a granted folder. The path is percent-decoded once before the scope sees it,
// so "/a%20b.png" is opened as "/a b.png". A missing path, a broken escape, a refused launch and a
// file the scope does not open all get the same error, so the page cannot tell them apart.
void Shell::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  char* decoded = path ? g_uri_unescape_string(path, nullptr) : nullptr;
  std::optional<AssetScope::Opened> file;
  if (decoded && !(commands_ && commands_->refusing())) file = assets_.open(decoded);
  g_free(decoded);
  if (!file) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not inside a granted folder");
    return;
  }
  // The descriptor the scope checked is the one served: no second lookup by name.
  GInputStream* stream = g_unix_input_stream_new(file->fd, TRUE);
  gboolean uncertain = FALSE;
  // Guessed from the name alone, as no data is passed, so nothing is read from the stream before
  // WebKit gets it.
  gchar* type = g_content_type_guess(file->path.c_str(), nullptr, 0, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  webkit_uri_scheme_request_finish(request, stream, file->size, mime ? mime : "application/octet-stream");
  g_free(mime);
  g_free(type);
  // The request holds its own reference. The descriptor is closed by the stream, as the TRUE at
  // its creation asks.
  g_object_unref(stream);
}

// One call's body being read without blocking the main loop; owns a reference to the request.
struct Shell::IpcBodyRead {
  Shell* shell = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  GInputStream* stream = nullptr;
  std::string uri;
  std::string command;
  std::string content_type;
  std::size_t limit = 0;
  std::string body;
  // Lives on the heap, at an address that stays put while an asynchronous read writes into it. One
  // read brings at most 64 KiB.
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  ~IpcBodyRead() {
    if (stream) g_object_unref(stream);
    if (request) g_object_unref(request);
  }
};

namespace {

// The message is sent as a JSON string, quotes included, with the same headers as an ordinary
// answer, so the page reads a refusal the way it reads other replies.
void refuse_ipc(WebKitURISchemeRequest* request, int status, const std::string& reason, const std::string& message) {
  finish_bytes(request, status, reason.c_str(),
               Json(message).dump(-1, ' ', false, Json::error_handler_t::replace), "application/json",
               ipc_response_headers());
}

}  // namespace

// The gate for commands, with the cheap checks first: who is calling, then the command's name,
// then the declared length. The body is read only after all three pass.
void Shell::serve_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* in_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* origin = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : nullptr;
  const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  IpcRequestFacts facts;
  facts.method = method ? method : "";
  if (origin) facts.origin = origin;
  // False for a request from another view, and also once the window is gone and `view_` is null.
  facts.from_main_view = view_ != nullptr && webkit_uri_scheme_request_get_web_view(request) == view_;
  facts.page_uri = page ? page : "";
  const IpcVerdict verdict = check_ipc_request(facts);
  if (verdict.kind == IpcVerdict::Kind::Refuse) {
    // Method and origin come from the request and can be of any length, so the log takes at most
    // 16 and 64 characters of them.
    log::warn(kTarget, "refused a call to the command bridge",
              {{"method", std::string(facts.method.substr(0, 16))},
               {"origin", origin ? std::string(origin).substr(0, 64) : std::string("none")},
               {"why", verdict.message}});
    refuse_ipc(request, verdict.status, verdict.reason, verdict.message);
    return;
  }
  // The browser's question before a cross-origin call: it gets the headers and an empty body, and
  // no command runs.
  if (verdict.kind == IpcVerdict::Kind::Preflight) {
    finish_bytes(request, 204, "No Content", {}, "text/plain", ipc_response_headers());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* content_type = in_headers ? soup_message_headers_get_one(in_headers, "Content-Type") : nullptr;
  // The command named decides how much body it may send; the name alone is read first.
  auto named = parse_ipc_call(uri ? uri : "", "", "");
  if (!named) {
    refuse_ipc(request, 400, "Bad Request", named.error());
    return;
  }
  // Without a command table there is no allowance to look up, so the limit is kIpcFraming alone.
  const std::size_t limit =
      cfg_.context.commands ? ipc_body_limit(*cfg_.context.commands, named->command) : kIpcFraming;
  // Turns an oversized body away before reading any of it. A length of 0 can also mean that none
  // was declared, so continue_ipc_read() counts the bytes as they come.
  const goffset declared = in_headers ? soup_message_headers_get_content_length(in_headers) : 0;
  if (declared > 0 && static_cast<std::size_t>(declared) > limit) {
    refuse_ipc(request, 413, "Payload Too Large", body_too_large_text(named->command, limit));
    return;
  }
  GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);
  if (!body_stream) {
    dispatch_ipc(request, uri ? uri : "", content_type ? content_type : "", "");
    return;
  }
  // From here the pending read owns this object: each callback takes it back and either frees it
  // or passes it to the next read.
  auto* read = new IpcBodyRead();
  read->shell = this;
  // This handler returns before the body has arrived, so the read needs its own reference to keep
  // the request alive.
  read->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  read->stream = body_stream;  // already ours
  read->uri = uri ? uri : "";
  read->command = named->command;
  read->content_type = content_type ? content_type : "";
  read->limit = limit;
  // The body grows in place, without copies of what is already read on the main thread.
  if (declared > 0) read->body.reserve(static_cast<std::size_t>(declared));
  continue_ipc_read(read);
}

// Reads one buffer, then starts the next read from the callback, so the main loop runs in between.
// A body of 150,000 bytes may come as 65,536, 65,536 and 18,928, and a read of 0 then marks its
// end; shorter reads are fine too.
void Shell::continue_ipc_read(IpcBodyRead* read) {
  g_input_stream_read_async(
      read->stream, read->buffer.data(), read->buffer.size(), G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Holding the state here frees it, with its references, on each early return. Only
        // release() at the bottom keeps it for another round.
        std::unique_ptr<IpcBodyRead> read(static_cast<IpcBodyRead*>(data));
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
          const std::string text = error ? error->message : "unknown error";
          if (error) g_error_free(error);
          refuse_ipc(read->request, 400, "Bad Request", "the call's body could not be read: " + text);
          return;
        }
        if (n == 0) {
          // The body is complete. dispatch_ipc() takes its own reference to the request, because
          // the one in `read` goes when this callback returns.
          read->shell->dispatch_ipc(read->request, read->uri, read->content_type, std::move(read->body));
          return;
        }
        // Tested before appending, so the body cannot grow past the limit. With a limit of 100 and
        // 60 bytes held, 40 more are accepted and 41 are refused.
        if (read->body.size() + static_cast<std::size_t>(n) > read->limit) {
          refuse_ipc(read->request, 413, "Payload Too Large", body_too_large_text(read->command, read->limit));
          return;
        }
        read->body.append(read->buffer.data(), static_cast<std::size_t>(n));
        continue_ipc_read(read.release());
      },
      read);
}

void Shell::dispatch_ipc(WebKitURISchemeRequest* request, const std::string& uri, const std::string& content_type,
                         std::string body) {
  // This reference belongs to the answer. It is dropped by the parse failure below or by the reply
  // in deliver_ipc(), whichever finishes the request.
  g_object_ref(request);
  // The clock starts when the body is complete, so the logged times leave out the reading of it.
  const auto received = std::chrono::steady_clock::now();
  // The body is read on the intake's thread; only the answer comes back here.
  intake_->submit(uri, content_type, std::move(body),
                  [this, request, received, window = view_](std::expected<IpcCall, std::string> call) {
                    // Runs away from the main thread, so even a refusal is posted back before the
                    // request is touched.
                    if (!call) {
                      on_main_thread([request, message = std::move(call.error())] {
                        refuse_ipc(request, 400, "Bad Request", message);
                        g_object_unref(request);
                      });
                      return;
                    }
                    deliver_ipc(request, window, std::move(*call), received);
                  });
}

// Called on the intake's thread, so the request and the view are only passed along as pointers
// here. Using either belongs in the main thread closure below.
void Shell::deliver_ipc(WebKitURISchemeRequest* request, WebKitWebView* window, IpcCall call,
                        std::chrono::steady_clock::time_point received) {
  const auto headers = ipc_response_headers();
  // Decided once per call, so that a change of log level midway cannot leave it half timed, and
  // the name is not copied when nobody logs it.
  const bool timed = log::enabled(kIpcTarget, log::Level::Debug);
  Invocation invocation;
  invocation.name = std::move(call.command);
  invocation.payload = std::move(call.payload);
  invocation.app = cfg_.app.get();
  invocation.window = window;
  invocation.reply = ReplyHandle([request, headers, timed, received,
                                   name = timed ? invocation.name : std::string()](bool resolved, Json value) {
    // The reply's body is built on the thread that answers the command; only the finished bytes go
    // to the main thread.
    IpcReplyBody reply = ipc_reply_body(std::move(value));
    const double in_core = timed ? log::elapsed_ms(received) : 0.0;
    // Replies reach WebKit on the main thread only.
    on_main_thread([request, headers, resolved, reply = std::move(reply), timed, received, in_core,
                    name = std::move(name)]() mutable {
      // The page tells success from rejection by the status: 200 carries the result, 400 carries
      // the rejected value in the same form.
      finish_bytes(request, resolved ? 200 : 400, resolved ? "OK" : "Bad Request", std::move(reply.body),
                   reply.content_type.c_str(), headers);
      // Balances the reference taken in dispatch_ipc(); the request must not be used after this.
      g_object_unref(request);
      if (timed) {
        // Both times count from the same start. An in_core_ms of 12 with a to_page_ms of 15 means
        // that about 3 ms went on reaching the main thread and finishing the request.
        log::debug(kIpcTarget, "answered a call",
                   {{"command", name}, {"in_core_ms", in_core}, {"to_page_ms", log::elapsed_ms(received)}});
      }
    });
  });
  commands_->deliver(std::move(invocation));
}

// Runs once, from the running loop, and ends in one of three ways: an error dialog, a refusal
// dialog or the page load. A missing setup function counts as success. Commands are refused before
// a dialog is shown, because the loop keeps turning while it is open.
void Shell::run_setup() {
  auto outcome = cfg_.setup ? cfg_.setup(*cfg_.app, this) : Result<app::SetupOutcome>(app::SetupOutcome{});
  if (!outcome) {
    const std::string reason = outcome.error().message();
    log::error(kTarget, "Failed to setup app", {{"error", reason}});
    std::fprintf(stderr, "tovel: Failed to setup app: %s\n", reason.c_str());
    // Without the dialog the program would vanish with the reason in the log only. No page is
    // loaded and no command runs; the process ends when the dialog is dismissed.
    commands_->refuse_all();
    if (window_) gtk_widget_hide(window_);
    show_exit_dialog(kSetupFailedTitle, reason, kSetupFailedStatus);
    return;
  }
  if (outcome->refused) {
    // A refused launch loads no page and runs no command: the notes the dialog promises are safe stay
    // untouched by this copy.
    commands_->refuse_all();
    // Must be set before the dialog call: in a smoke check, show_exit_dialog() writes the report
    // before it returns.
    check_.report["refused"] = true;
    show_exit_dialog(outcome->dialog_title, outcome->dialog_body, 1);
    return;
  }
  log::startup_stage("setup done");
  // The first load of the page, placed after setup so that the page's commands find it finished.
  webkit_web_view_load_uri(view_, std::string(kAppUrl).c_str());
}

void Shell::page_process_ended(WebKitWebProcessTerminationReason reason) {
  // Ended on our own request (the window closing): nothing to bring back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !view_) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  while (!page_ends_.empty() && now - page_ends_.front() > kPageEndWindow) page_ends_.pop_front();
  page_ends_.push_back(now);
  if (page_ends_.size() > kPageReloadsPerWindow) {
    // A page that ends again right after every load would flicker forever; say so and stop.
    log::error(kTarget, "the window's page keeps ending; not loading it again", {{"reason", why}});
    show_exit_dialog(kPageLostTitle, kPageLostBody, 1);
    return;
  }
  log::warn(kTarget, "the window's page ended; loading it again", {{"reason", why}});
  webkit_web_view_load_uri(view_, std::string(kAppUrl).c_str());
}

// Returns at once, and the answer comes later through "response", so callers must stop their own
// work after calling this.
void Shell::show_exit_dialog(const std::string& title, const std::string& body, int status) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
  // Passed through "%s" so that a percent sign in an error text is shown and not taken as a
  // format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  exit_dialog_status_ = status;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer self) {
                     // Closing the dialog by its window frame also sends a response, so that too
                     // ends the process and not just the button.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     auto* shell = static_cast<Shell*>(self);
                     shell->quit(shell->exit_dialog_status_);
                   }),
                   this);
  gtk_widget_show_all(dialog);
  if (cfg_.self_check_dir) {
    // The check reports what the dialog shows, read back from it, then dismisses it.
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
    check_.report["exit_dialog"] = Json{{"title", text ? text : ""}, {"body", secondary ? secondary : ""},
                                        {"visible", static_cast<bool>(gtk_widget_get_visible(dialog))}};
    g_free(text);
    g_free(secondary);
    // Writes the report but does not exit, because "exit_dialog" is already in it. The response
    // sent next ends the process through the handler above.
    finish_self_check("");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  }
}

// True means the request was handed over, not that the process will end: the exit can still be
// vetoed. On the main thread it may be carried out before this returns.
bool Shell::post_exit_request(int code) {
  if (!loop_running_) return false;
  struct Request {
    Shell* shell;
    int code;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* request = static_cast<Request*>(data);
        request->shell->request_exit(request->code);
        return G_SOURCE_REMOVE;
      },
      new Request{this, code}, +[](gpointer data) { delete static_cast<Request*>(data); });
  return true;
}

// What the restart into an installed update asks of the shell.
class ShellRestartExit final : public updates::RestartExit {
 public:
  explicit ShellRestartExit(Shell* shell) : shell_(shell) {}
  bool request_exit(int code) override { return shell_->post_exit_request(code); }
  [[noreturn]] void relaunch_now() override {
    updates::relaunch_program();
    // Reached only if relaunch_program() returns. It ends the process at once, without destructors
    // or exit handlers.
    std::_Exit(app::kRestartExitCode);
  }

 private:
  // Not owned: the Shell must outlive every use of this object.
  Shell* shell_;
};

// The handler gets the request by pointer and may set `vetoed`, which leaves the program running.
// It can tell a signal, which carries no code, from the updater, which gives one; without a code
// the exit status is 0.
void Shell::request_exit(std::optional<int> code) {
  app::ExitRequested request{code};
  if (cfg_.run_event) cfg_.run_event(*cfg_.app, &request, this);
  if (!request.vetoed) quit(code.value_or(0));
}

// Stores the code even when no loop runs. The flag is cleared before the loop is told to stop, so
// a second call, such as one from the window's "destroy", can change the code but does not stop
// the loop twice.
void Shell::quit(int code) {
  exit_code_ = code;
  if (loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  }
}

std::expected<int, std::string> Shell::run() {
  // The window's class (X11) and application id (Wayland): the desktop entry's name, so that the
  // dock groups the window under its launcher.
  g_set_prgname(kDesktopId);
  // Reports failure, for example when no display can be opened, where plain gtk_init would end the
  // process itself.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("Failed to initialize gtk backend!"));
  log::startup_stage("gtk ready");
  // Has to sit between GTK's start, whose display it examines, and the first web process, which
  // inherits the variable it may set.
  choose_page_rasteriser();
  for (auto& plugin : cfg_.plugins) plugin->setup(*cfg_.app);
  // One dispatcher is made here and shared by all calls. The command thread and the intake must
  // exist before any page loads, as run_setup() and dispatch_ipc() use them without a null check.
  commands_ = std::make_unique<CommandThread>([dispatcher = std::make_shared<app::Dispatcher>(cfg_.context.commands)](
                                                  Invocation invocation) {
    return dispatcher->dispatch_command(std::move(invocation));
  });
  intake_ = std::make_unique<IpcIntake>();
  build_web_context();
  log::startup_stage("web context built");
  build_window();
  log::startup_stage("window shown");
  // Vault activation lets the page load the active vault's files (images, recordings).
  if (auto services = cfg_.app->states().get<vaults::VaultServices>()) {
    services->grant_asset_scope = [this](const std::filesystem::path& root) -> Result<void> {
      assets_.grant(root);
      return {};
    };
  }

  // GLib runs this from the main loop and not inside the signal itself, so it may use GTK. Staying
  // installed lets a second Ctrl+C ask again after a veto.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<Shell*>(self)->request_exit(std::nullopt);
    return G_SOURCE_CONTINUE;
  };
  cfg_.app->states().manage(std::static_pointer_cast<updates::RestartExit>(std::make_shared<ShellRestartExit>(this)));
  g_unix_signal_add(SIGINT, on_signal, this);
  g_unix_signal_add(SIGTERM, on_signal, this);
  // Queued now but run only once the loop turns: a setup dialog needs the loop to be answered, and
  // quit() needs one to stop.
  g_idle_add(
      +[](gpointer self) -> gboolean {
        log::startup_stage("main loop running");
        static_cast<Shell*>(self)->run_setup();
        return G_SOURCE_REMOVE;
      },
      this);

  // Set just before the loop starts, so an exit asked for by the first callbacks is accepted.
  loop_running_ = true;
  gtk_main();
  // A notice after the loop has stopped: unlike ExitRequested, no answer is read back, so it
  // cannot hold up the exit.
  if (cfg_.run_event) cfg_.run_event(*cfg_.app, app::Exiting{}, this);
  return exit_code_;
}

// ---------------------------------------------------------------------------------------------
// The display smoke check: each step runs on the main thread after the one before it finished.

void Shell::start_self_check() {
  check_.step = 0;
  std::error_code ec;
  std::filesystem::create_directories(*cfg_.self_check_dir, ec);
  // A limit for the whole check, so a step whose callback does not come still ends in a report.
  // The timer is not cancelled on success; finish_self_check() ignores the late call.
  g_timeout_add_seconds(
      60,
      +[](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->finish_self_check("timed out");
        return G_SOURCE_REMOVE;
      },
      this);
  self_check_step();
}

// Starts one asynchronous action and returns. That action's callback raises `step` and calls this
// again, so steps do not overlap, and passing the last case writes the report.
void Shell::self_check_step() {
  struct Call {
    Shell* shell;
    std::string key;
  };
  // The text is run as the body of an async function, so it may use await and return. Its result
  // is stored as a string under `key`; an exception is stored as an error, and the check goes on
  // to the next step.
  auto run_js = [this](const char* body, std::string key) {
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            call->shell->check_.report[call->key] = Json{{"error", error ? error->message : "no value"}};
            if (error) g_error_free(error);
          } else {
            gchar* text = jsc_value_to_string(value);
            call->shell->check_.report[call->key] = text ? text : "";
            g_free(text);
            g_object_unref(value);
          }
          ++call->shell->check_.step;
          call->shell->self_check_step();
        },
        new Call{this, std::move(key)});
  };
  auto try_navigation = [this](const char* url) {
    // The count is taken before the load starts, so a refusal made at once is still seen as
    // growth.
    check_.refused_before = refused_navigations_.size();
    check_.pending_url = url;
    check_.polls = 0;
    webkit_web_view_load_uri(view_, url);
    g_timeout_add(
        50, +[](gpointer self) -> gboolean {
          auto* shell = static_cast<Shell*>(self);
          auto& c = shell->check_;
          const bool refused = shell->refused_navigations_.size() > c.refused_before;
          // Looks every 50 ms and stops at the first sign of a refusal. Otherwise the hundredth
          // look, after about 5 seconds, records the navigation as not refused.
          if (!refused && ++c.polls < 100) return G_SOURCE_CONTINUE;
          const char* now = webkit_web_view_get_uri(shell->view_);
          // On the first use "navigations" is null, and push_back turns it into an array.
          c.report["navigations"].push_back(
              Json{{"url", c.pending_url}, {"refused", refused}, {"still_at", now ? now : ""}});
          ++c.step;
          shell->self_check_step();
          return G_SOURCE_REMOVE;
        },
        this);
  };
  switch (check_.step) {
    case 0:
      run_js("return await window.tovel.invoke('get_app_version');", "get_app_version");
      return;
    case 1:
      // The script returns normally either way, so the report shows which happened: "resolved", or
      // the text of the rejection.
      run_js("try { await window.tovel.invoke('no_such_command'); return 'resolved'; } catch (e) { return String(e); }",
             "unknown_command");
      return;
    case 2:
      run_js("const r = await fetch('tovel://localhost/'); return r.headers.get('Content-Security-Policy') || '';",
             "content_security_policy");
      return;
    case 3:
      run_js("await window.tovelReady; return document.getElementById('version').textContent;", "page_version");
      return;
    case 4:
      // Names under .invalid are reserved and do not resolve, so a navigation that was let through
      // would still reach no site.
      try_navigation("https://example.invalid/");
      return;
    case 5:
      // Same scheme and host as the address fetched in step 2, but with a port, so it shows
      // whether the navigation check looks beyond those two.
      try_navigation("tovel://localhost:8080/");
      return;
    case 6: {
      webkit_web_view_get_snapshot(
          view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer self) {
            auto* shell = static_cast<Shell*>(self);
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (surface) {
              const auto file = *shell->cfg_.self_check_dir / "tovel-window.png";
              const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
              // An empty string means the picture was taken but could not be written; a snapshot
              // that failed is reported under its own key.
              shell->check_.report["screenshot"] = ok ? file.string() : std::string();
              cairo_surface_destroy(surface);
            } else {
              shell->check_.report["screenshot_error"] = error ? error->message : "no snapshot";
              if (error) g_error_free(error);
            }
            ++shell->check_.step;
            shell->self_check_step();
          },
          this);
      return;
    }
    default:
      finish_self_check("");
  }
}

// The first call wins, so the timeout and the normal end cannot both write the report. The file is
// closed before any exit begins, so it is complete when the process ends.
void Shell::finish_self_check(const std::string& failure) {
  if (check_.report.contains("finished")) return;
  check_.report["finished"] = failure.empty() ? "ok" : failure;
  std::error_code ec;
  std::filesystem::create_directories(*cfg_.self_check_dir, ec);
  std::ofstream out(*cfg_.self_check_dir / "self-check.json", std::ios::trunc);
  out << check_.report.dump(2) << '\n';
  out.close();
  if (!failure.empty()) {
    // A failure goes straight to quit(), where the exit handler has no chance to veto it and
    // replace the status.
    quit(3);
    return;
  }
  if (check_.report.contains("exit_dialog")) return;  // the dialog's dismissal ends the process
  // Leave through the ordinary exit request: it is vetoed and routed through the window's close.
  request_exit(0);
}

}  // namespace

// Blocks until the main loop has ended and returns the exit status. The error case is GTK failing
// to start; a failed setup is shown in a dialog and comes back as a status.
std::expected<int, std::string> run_shell(ShellConfig config) {
  Shell shell(std::move(config));
  return shell.run();
}

}  // namespace tovel::shell
