// Shared pieces of the activity tests: a fake monotonic clock, a counting notifier and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/activity/activity.hpp"
#include "kernel/log/log.hpp"
#include "kernel/time/clock.hpp"
#include "support/log_capture.hpp"

namespace tovel::testing {

using namespace std::chrono_literals;

struct NotifyCounter {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  ActivityNotifier notifier() const {
    return [count = count] { count->fetch_add(1); };
  }
  int value() const { return count->load(); }
};

}  // namespace tovel::testing
