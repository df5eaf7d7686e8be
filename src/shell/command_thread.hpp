// The one thread on which the front end's invocations are delivered: in-place commands run there one
// at a time in delivery order, so a slow query never freezes the window. Spawned commands leave it
// for the task runtime as the dispatcher decides.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kernel/command/command.hpp"

namespace tovel::shell {

// The answer to every command of a launch that was refused (another copy holds the instance lock).
inline constexpr std::string_view kRefusedLaunchText =
    "this copy of Tovel is not running (another copy is open), so the command was not run";

// How long the exit waits for queued commands before it goes on without them.
inline constexpr std::chrono::milliseconds kCommandDrainDeadline{5000};

class CommandThread {
 public:
  // Answers whether the name was a known command (false: the invocation was dropped unanswered).
  using Dispatch = std::function<bool(Invocation)>;

  explicit CommandThread(Dispatch dispatch, std::chrono::milliseconds drain_deadline = kCommandDrainDeadline);
  // Runs what is queued, for at most the drain deadline; a command still running then is named in
  // the log and left behind (the thread keeps its own state alive), queued ones are dropped.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues one invocation; it is answered on the command thread.
  void deliver(Invocation invocation);
  // From now on every invocation, queued or new, is refused without running.
  void refuse_all();
  bool refusing() const { return state_->refusing.load(); }

 private:
  // Shared with the thread, which may outlive this object after a missed deadline.
  struct State {
    Dispatch dispatch;
    std::atomic<bool> refusing{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Invocation> queue;
    bool stopping = false;
    bool finished = false;
    std::optional<std::string> running;  // the command on the thread now
  };
  static void loop(const std::shared_ptr<State>& state);
  static void run_one(State& state, Invocation invocation);

  std::shared_ptr<State> state_;
  std::chrono::milliseconds drain_deadline_;
  std::thread thread_;
};

}  // namespace tovel::shell
