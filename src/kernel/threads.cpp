/*
 * Runs background tasks on pools whose threads start on demand and leave after a time without
 * work. `post` queues a task and starts a thread only if the waiting ones can't cover the queue;
 * each `worker` takes tasks until it idles out or the pool stops. One mutex guards the queue, the
 * thread list and the counters.
 */
#include "kernel/threads.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "kernel/log.hpp"
#include "kernel/state_registry.hpp"

namespace tovel {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

void set_current_thread_name(std::string_view name) {
  // Linux allows 16 bytes with the closing NUL and refuses a longer name outright, so it is cut to
  // 15.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// An exception leaving a thread's function would end the process; caught here, the worker also
// reaches its counter updates.
void run_guarded(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log::error("tovel::kernel::threads", "background task failed; the thread goes on",
               {{"task", what}, {"error", e.what()}});
  } catch (...) {
    log::error("tovel::kernel::threads", "background task failed; the thread goes on", {{"task", what}});
  }
}

void StateRegistry::report_duplicate(const char* type_name) {
  log::error("tovel::app::state", "managed state registered twice; keeping the first value", {{"type", type_name}});
}

// With a limit of 0, `post` would queue tasks that no thread ever runs.
ElasticPool::ElasticPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ElasticPool::~ElasticPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  // Joining happens outside the lock because workers need it to leave. Queued tasks are dropped,
  // but running ones finish.
  work_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool ElasticPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A woken worker counts as idle until it gets the lock, so idle threads are compared with the
  // whole queue. With one idle, a second quick post sees 1 < 2 and starts a thread.
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  ++live_;
  // Finished threads are reaped lazily here so the vector does not grow without bound.
  std::erase_if(threads_, [](std::thread& t) { return !t.joinable(); });
  threads_.emplace_back([this] { worker(); });
  return true;
}

void ElasticPool::worker() {
  set_current_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // Returns the predicate's value even on timeout, so a task arriving at the last moment is
    // still taken.
    const bool woke = work_cv_.wait_for(lock, kIdleExit, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !woke) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Raised before unlocking, so `wait_idle` can't see an empty queue and no running task while
    // one is in hand.
    ++running_;
    lock.unlock();
    run_guarded(name_, task);
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --live_;
  if (!stopping_) {
    // An idle thread leaves: detach it, as nothing will join it.
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        break;
      }
    }
  }
  idle_cv_.notify_all();
}

void ElasticPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

TaskRuntime::TaskRuntime()
    : async_("tovel-async", std::max<unsigned>(2, std::thread::hardware_concurrency())),
      blocking_("tovel-blocking", 512) {}

void TaskRuntime::wait_idle() {
  // A spawned task may hand work to the blocking pool and back: settle both until neither has any.
  for (int round = 0; round < 3; ++round) {
    async_.wait_idle();
    blocking_.wait_idle();
  }
}

}  // namespace tovel
