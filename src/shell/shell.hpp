// Our web-view application shell over GTK 3 and WebKitGTK 4.1: the main window, one web context with
// the three secure schemes (tovel:// for the embedded front end, asset:// for files of granted
// roots, ipc:// for commands), events through evaluate_javascript, the plug-ins and the run loop.
//
// GTK and WebKit are touched only on the main thread; other threads hand work over with
// g_main_context_invoke. Invocations are delivered on one command thread (CommandThread).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/run_events.hpp"
#include "app/setup_step.hpp"
#include "kernel/command/command.hpp"
#include "shell/plugins.hpp"

namespace tovel::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kAppUrl = "tovel://localhost/";

// Sends the core's events to the page ("window.__TOVEL_EVENTS__.dispatch(name, payload)"). Safe to
// call from any thread; events before the page has loaded are dropped.
class WebViewEventSink final : public EventSink {
 public:
  WebViewEventSink();
  ~WebViewEventSink() override;
  void emit(std::string_view event, const Json& payload) override;

  // Main thread only.
  void attach(void* webkit_web_view);
  void detach();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application context: built once before the shell starts (on its own thread).
struct ShellContext {
  std::string app_id = "app.tovel.desktop";
  std::string title = "Tovel";
  int width = 1100;
  int height = 760;
  std::string content_security_policy;
  std::shared_ptr<const CommandTable> commands;
};

struct ShellConfig {
  ShellContext context;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WebViewEventSink> events;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::function<Result<app::SetupOutcome>(AppHandle&, app::MainWindowControl*)> setup;
  std::function<void(AppHandle&, app::RunEvent, app::MainWindowControl*)> run_event;
  // A display smoke check: after the page loads, call a command through ipc://, try two refused
  // navigations, read the page's security policy header, save a screenshot and a report in this
  // folder, then exit through the ordinary exit request.
  std::optional<std::filesystem::path> self_check_dir;
  // End-to-end tests only (the `--automation` flag): WebDriver may drive the main window's web view.
  bool automation = false;
};

// Runs the window event loop on the calling (main) thread until the loop ends; answers the exit
// status, or the failure text when the window system cannot be set up.
std::expected<int, std::string> run_shell(ShellConfig config);

}  // namespace tovel::shell
