/*
 * Reads call bodies on two worker threads, chosen by body size. submit() wraps the parsing and the
 * caller's callback into a job; the chosen lane queues it under its mutex and its thread runs it
 * outside the lock, so posting never waits for a read.
 */
#include "shell/ipc_intake.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "kernel/runtime/threads.hpp"

namespace tovel::shell {

struct IpcIntake::Lane::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread thread;
};

IpcIntake::Lane::Lane(std::string thread_name) : state_(std::make_shared<State>()) {
  // A raw pointer is enough here: the destructor joins the thread before the state can go away.
  state_->thread = std::thread([state = state_.get(), name = std::move(thread_name)] {
    set_current_thread_name(name);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        // Checked before the queue is looked at, so stopping leaves queued jobs unrun.
        if (state->stopping) return;
        job = std::move(state->queue.front());
        state->queue.pop_front();
      }
      run_guarded("reading a call's body", job);
    }
  });
}

IpcIntake::Lane::~Lane() {
  // The dropped jobs are swapped out and destroyed only when this function returns, so their
  // captures are released without the lock held.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void IpcIntake::Lane::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_all();
}

IpcIntake::IpcIntake() : small_("tovel-ipc-read"), large_("tovel-ipc-large") {}

IpcIntake::~IpcIntake() = default;

void IpcIntake::submit(std::string uri, std::string content_type, std::string body, Done done) {
  // The limit itself counts as small: 1048576 bytes go to the small lane, 1048577 to the large
  // one.
  Lane& lane = body.size() > kLargeCallBody ? large_ : small_;
  lane.post([uri = std::move(uri), content_type = std::move(content_type), body = std::move(body),
             done = std::move(done)]() mutable {
    auto call = parse_ipc_call(uri, content_type, body);
    body = std::string();  // the bytes are no longer needed while the command runs
    done(std::move(call));
  });
}

}  // namespace tovel::shell
