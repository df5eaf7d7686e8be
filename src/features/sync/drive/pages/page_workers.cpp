/*
 * Shares the indexes of one job between helper threads and the caller through an atomic counter.
 * `post` publishes the job under the mutex and raises the generation, which tells a waiting helper
 * that there is something new. `join` withdraws the job and waits until `busy_` is zero, so the
 * counter can be reset for the next one.
 */
#include "features/sync/drive/pages/page_workers.hpp"

#include <algorithm>
#include <system_error>

#include "kernel/runtime/threads.hpp"

namespace tovel::sync {

PageWorkers::PageWorkers(std::size_t helpers) {
  threads_.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      // A helper may run before the constructor ends; `threads_` is declared last, so the members
      // `serve` uses are already initialised.
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // The caller's thread does every share the missing helpers would have done.
      break;
    }
  }
}

PageWorkers::~PageWorkers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void PageWorkers::take_turns(const std::function<void(std::size_t)>& job, std::size_t count) {
  // Each thread stops on its first index past the end, so the counter finishes above `count`.
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    job(i);
  }
}

void PageWorkers::post(std::size_t count, const std::function<void(std::size_t)>& job) {
  {
    const std::lock_guard lock(mutex_);
    job_ = &job;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  wake_.notify_all();
}

// Every index is taken; a helper that wakes from here on finds no job, and the ones still inside it
// are waited for, so nothing of the job outlives this call.
void PageWorkers::join() {
  std::unique_lock lock(mutex_);
  job_ = nullptr;
  count_ = 0;
  idle_.wait(lock, [&] { return busy_ == 0; });
}

void PageWorkers::run(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  if (threads_.empty() || count == 1) {
    run_on_caller(count, job);
    return;
  }
  post(count, job);
  take_turns(job, count);
  join();
}

void PageWorkers::begin(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  if (threads_.empty()) {
    run_on_caller(count, job);
    return;
  }
  begun_ = &job;
  begun_count_ = count;
  post(count, job);
}

void PageWorkers::finish() {
  // Nothing is pending after an empty `begin`, one done on the caller, or an earlier `finish`.
  if (begun_ == nullptr) return;
  const std::function<void(std::size_t)>& job = *begun_;
  begun_ = nullptr;
  take_turns(job, begun_count_);
  join();
}

void PageWorkers::serve() {
  set_current_thread_name("tovel-sync-page");
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (job_ == nullptr) continue;
    const std::function<void(std::size_t)>& job = *job_;
    const std::size_t count = count_;
    // Counted under the same lock that read `job_`, so `join` either waits for this helper or has
    // already hidden the job from it.
    ++busy_;
    lock.unlock();
    take_turns(job, count);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

std::size_t page_helper_count() {
  // An unknown core count reads as 0 and gives no helpers; 4 cores give 3, and 16 give 7.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(cores, 8) - 1;
}

}  // namespace tovel::sync
