/*
 * Runs queued invocations one after another on a thread of its own. The caller's deliver() only
 * appends to a queue under the mutex; loop() takes from the front and run_one() dispatches outside
 * the lock. Both sides share one State through a shared_ptr, so a thread left behind at exit still
 * has valid memory.
 */
#include "shell/command_thread.hpp"

#include <vector>

#include "app/dispatcher.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::shell {

namespace {
constexpr std::string_view kTarget = "tovel::shell::commands";
}  // namespace

CommandThread::CommandThread(Dispatch dispatch, std::chrono::milliseconds drain_deadline)
    : state_(std::make_shared<State>()), drain_deadline_(drain_deadline) {
  state_->dispatch = std::move(dispatch);
  // Captures the shared state and not `this`, since after a missed deadline the thread outlives
  // the object.
  thread_ = std::thread([state = state_] {
    set_current_thread_name("tovel-commands");
    loop(state);
  });
}

CommandThread::~CommandThread() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->cv.notify_all();
  const bool drained = state_->cv.wait_for(lock, drain_deadline_, [this] { return state_->finished; });
  if (drained) {
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return;
  }
  // A hung command must not hang the exit: say what is left and go on without it.
  std::vector<std::string> dropped;
  for (const auto& inv : state_->queue) dropped.push_back(inv.name);
  // With the queue empty and `stopping` set, the detached thread ends as soon as its current
  // command returns, and starts no other.
  state_->queue.clear();
  const std::string running = state_->running.value_or("");
  lock.unlock();
  std::string queued;
  for (const auto& name : dropped) queued += (queued.empty() ? "" : ", ") + name;
  log::warn(kTarget, "the exit went on while commands were still running",
            {{"running", running}, {"queued", queued}});
  thread_.detach();
}

void CommandThread::deliver(Invocation invocation) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(invocation));
  }
  state_->cv.notify_all();
}

void CommandThread::refuse_all() { state_->refusing.store(true); }

void CommandThread::loop(const std::shared_ptr<State>& state) {
  for (;;) {
    Invocation next;
    {
      std::unique_lock lock(state->mutex);
      // Cleared under the mutex before waiting, so an idle thread is never reported as running a
      // command.
      state->running.reset();
      state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      // Stopping alone does not end the loop: what is still queued runs first, which is the drain
      // the destructor waits for.
      if (state->queue.empty()) {  // stopping, nothing left
        state->finished = true;
        state->cv.notify_all();
        return;
      }
      next = std::move(state->queue.front());
      state->queue.pop_front();
      state->running = next.name;
    }
    run_one(*state, std::move(next));
  }
}

void CommandThread::run_one(State& state, Invocation invocation) {
  // The reply handle and the name are copied first because the dispatch below takes the invocation
  // by move.
  ReplyHandle reply = invocation.reply;
  const std::string name = invocation.name;
  // Read for each invocation as it comes up, so calls queued before refuse_all() are refused too.
  if (state.refusing.load()) {
    reply.reject(Json(std::string(kRefusedLaunchText)));
    return;
  }
  bool known = false;
  run_guarded("command " + name, [&] { known = state.dispatch(std::move(invocation)); });
  if (!known && !reply.answered()) reply.reject(Json(app::not_found_text(name)));
}

}  // namespace tovel::shell
