// Run events of the window event loop: the exit request and the exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kernel/command/command.hpp"

namespace tovel::app {

// The exit code with which the updater relaunches the program; such an exit is never vetoed.
inline constexpr int kRestartExitCode = 2147483647;

// What the app layer asks of the main window (label "main"); the shell implements it on the main
// thread.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  virtual bool exists() const = 0;
  // Asks the window to close through its own closing path; the error text on failure.
  virtual std::optional<std::string> request_close() = 0;
  virtual void hide() = 0;
  // Whether the window's theme is dark; nothing when it cannot tell.
  virtual std::optional<bool> prefers_dark() const = 0;
  // Paints the window's and its web view's background; the error text on failure.
  virtual std::optional<std::string> set_background(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                                    std::uint8_t a) = 0;
};

// A request to end the run loop; the handler may veto it.
struct ExitRequested {
  std::optional<int> code;
  bool vetoed = false;
  void veto() { vetoed = true; }
};

// The loop is ending; raised once.
struct Exiting {};

// Any other event of the loop (ready, window events, …): ignored.
struct OtherRunEvent {};

using RunEvent = std::variant<ExitRequested*, Exiting, OtherRunEvent>;

// Called on the main thread with every run event.
void handle_run_event(AppHandle& app, RunEvent event, MainWindowControl* main_window);

}  // namespace tovel::app
