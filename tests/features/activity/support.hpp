// Shared pieces of the activity tests: a fake monotonic clock, a counting notifier and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/activity/activity.hpp"
#include "kernel/clock.hpp"
#include "kernel/log.hpp"

namespace tovel::testing {

using namespace std::chrono_literals;

struct NotifyCounter {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  ActivityNotifier notifier() const {
    return [count = count] { count->fetch_add(1); };
  }
  int value() const { return count->load(); }
};

class LineCapture : public log::Sink {
 public:
  void write(std::string_view line, std::chrono::system_clock::time_point) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The captured lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a logger that lets everything through into a LineCapture for the scope.
struct CapturedLog {
  std::shared_ptr<LineCapture> sink = std::make_shared<LineCapture>();
  log::ScopedLogger scoped{std::make_shared<log::Logger>(*log::Filter::parse("trace"),
                                                         std::vector<std::shared_ptr<log::Sink>>{sink})};
};

}  // namespace tovel::testing
