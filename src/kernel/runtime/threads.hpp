// Named threads and the task runtime that runs spawned commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovel {

// Names the calling thread; Linux keeps 15 bytes, so longer names are cut.
void set_current_thread_name(std::string_view name);

// Runs `body` and logs (never rethrows) whatever escapes it, so a failing background task can
// neither end its thread nor the process.
void run_guarded(std::string_view what, const std::function<void()>& body) noexcept;

// Detached named threads that can still be waited for: the exit path and the tests wait until none
// of them runs.
class CountedThreads {
 public:
  // Starts `body` on a detached thread named `name`; false when no thread could be made.
  bool spawn(std::string_view name, std::function<void()> body);
  // Blocks until every thread started here has ended.
  void wait_all();

 private:
  void ended();
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};

// A pool that starts threads on demand up to `max_threads`; a thread idle for a while exits.
// Destruction stops taking work, drops what was not started and joins the running tasks.
class ElasticPool {
 public:
  ElasticPool(std::string name, std::size_t max_threads);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Returns false when the task was not queued: the pool is shutting down, or no thread could be
  // started to run it.
  bool post(std::function<void()> task);
  // Blocks until no task is queued or running (tests and the command-line tools use it).
  void wait_idle();

 private:
  void worker();

  const std::string name_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;  // left after idling, not joined yet
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// The asynchronous runtime: spawned commands run on its workers; file and database work that a
// command hands off runs on the elastic blocking pool.
class TaskRuntime {
 public:
  TaskRuntime();
  bool spawn(std::function<void()> task) { return submit(async_, std::move(task)); }
  bool spawn_blocking(std::function<void()> task) { return submit(blocking_, std::move(task)); }
  // Blocks until every spawned task, and whatever it spawned in turn, has ended.
  void wait_idle();

 private:
  bool submit(ElasticPool& pool, std::function<void()> task);
  void finish_one();

  // Declared before the pools, so the pools (and the tasks they join) go first.
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  std::size_t pending_ = 0;
  ElasticPool async_;
  ElasticPool blocking_;
};

}  // namespace tovel
