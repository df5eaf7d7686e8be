// The one thread on which the front end's invocations are delivered: in-place commands run there one
// at a time in delivery order, so a slow query never freezes the window. Spawned commands leave it
// for the task runtime as the dispatcher decides.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "kernel/command/command.hpp"

namespace tovel::shell {

// The answer to every command of a launch that was refused (another copy holds the instance lock).
inline constexpr std::string_view kRefusedLaunchText =
    "this copy of Tovel is not running (another copy is open), so the command was not run";

class CommandThread {
 public:
  // Answers whether the name was a known command (false: the invocation was dropped unanswered).
  using Dispatch = std::function<bool(Invocation)>;

  explicit CommandThread(Dispatch dispatch);
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues one invocation; it is answered on the command thread.
  void deliver(Invocation invocation);
  // From now on every invocation, queued or new, is refused without running.
  void refuse_all();
  bool refusing() const { return refusing_.load(); }

 private:
  void loop();
  void run_one(Invocation invocation);

  Dispatch dispatch_;
  std::atomic<bool> refusing_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Invocation> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovel::shell
