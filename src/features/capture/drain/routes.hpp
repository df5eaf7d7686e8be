#pragma once
// Capture routes: at most one request, held by the core, to show the user where a capture went (a
// filed capture's block, today's journal day, or word that a capture waits for a vault), collected by
// the front end with `capture_take_pending`; and `clipper_last_clip`, the time of the latest filing.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kernel/command/command.hpp"

namespace tovel::capture {

class PendingRoute {
 public:
  struct Record {
    bool confirm = false;
    std::chrono::steady_clock::time_point recorded;
  };
  struct Journal {};
  struct Capture {
    std::string id;
  };
  using Route = std::variant<Record, Journal, Capture>;

  void record(Route route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }
  // The route, leaving the state empty.
  std::optional<Route> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(route_, std::nullopt);
  }
  bool holds_route() {
    std::lock_guard lock(mutex_);
    return route_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<Route> route_;
};

// A record route is answered as such while it has waited at most this long.
inline constexpr std::chrono::seconds kRecordRouteWait{60};

// The body of `capture_take_pending`: null, {"kind":"record","confirm":…}, or a journal route with
// an "append" or "seq" target.
Json resolve_capture_route(AppHandle& app);

// capture_take_pending and clipper_last_clip.
void register_capture_commands(CommandTable& table);

}  // namespace tovel::capture

TOVEL_MANAGED_STATE(tovel::capture::PendingRoute);
