#include "kernel/runtime/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "kernel/log/log.hpp"
#include "kernel/runtime/state_registry.hpp"

namespace tovel {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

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

ElasticPool::ElasticPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ElasticPool::~ElasticPool() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  // Dropped tasks are destroyed outside the lock: their captures may call back into the pool.
  dropped.clear();
  work_cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool ElasticPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
    return true;
  }
  // Threads that left after idling are joined here, so the vector does not grow without bound.
  for (const auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();  // it has released the lock and only returns now
      threads_.erase(it);
    }
  }
  exited_.clear();
  try {
    threads_.emplace_back([this] { worker(); });
    ++live_;
  } catch (const std::system_error& e) {
    log::error("tovel::kernel::threads", "could not start a pool thread", {{"pool", name_}, {"error", e.what()}});
    if (live_ == 0) {
      // No thread would ever take the task: refuse it (destroyed outside the lock).
      auto refused = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      return false;
    }
  }
  return true;
}

void ElasticPool::worker() {
  set_current_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = work_cv_.wait_for(lock, kIdleExit, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || !woke) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_guarded(name_, task);
    // Destroyed before the lock is taken again: its captures may post to this pool.
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --live_;
  // An idle thread leaves; the next post (or the destructor) joins it.
  if (!stopping_) exited_.push_back(std::this_thread::get_id());
  idle_cv_.notify_all();
}

void ElasticPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

TaskRuntime::TaskRuntime()
    : async_("tovel-async", std::max<unsigned>(2, std::thread::hardware_concurrency())),
      blocking_("tovel-blocking", 512) {}

bool TaskRuntime::submit(ElasticPool& pool, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  // Counted down when the body ends, however it ends.
  struct Finish {
    TaskRuntime* runtime;
    ~Finish() { runtime->finish_one(); }
  };
  const bool posted = pool.post([this, task = std::move(task)] {
    Finish finish{this};
    task();
  });
  if (!posted) finish_one();
  return posted;
}

void TaskRuntime::finish_one() {
  std::lock_guard lock(mutex_);
  if (--pending_ == 0) idle_cv_.notify_all();
}

void TaskRuntime::wait_idle() {
  // A task may hand work to the other pool and return; one count over both pools sees the whole chain.
  {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return pending_ == 0; });
  }
  // And the last tasks' captures are destroyed before this returns.
  async_.wait_idle();
  blocking_.wait_idle();
}

bool CountedThreads::spawn(std::string_view name, std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, thread_name = std::string(name), body = std::move(body)]() mutable {
      set_current_thread_name(thread_name);
      body();
      body = nullptr;  // what the body holds goes before a waiter is let go
      ended();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    ended();
    return false;
  }
}

void CountedThreads::wait_all() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return running_ == 0; });
}

void CountedThreads::ended() {
  std::lock_guard lock(mutex_);
  --running_;
  ended_.notify_all();
}

}  // namespace tovel
