#pragma once
// A few named threads that take turns with the round's thread at one job over a run of indexes: a
// leg's pure work for a run of pages done side by side before the pages are stored or written one
// by one in order (the onboarding drain's snapshots opened and seeded into fresh engines, the
// projection's pages projected into their memos, the local ingest's edits minted and sealed). A job
// must touch nothing but what its index names and what it only reads; `run` returns once every
// index is done and no helper holds the job any more.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovel::sync {

// `job(i)` for every i below `count`, in order on the calling thread.
inline void run_on_caller(std::size_t count, const std::function<void(std::size_t)>& job) {
  for (std::size_t i = 0; i < count; ++i) job(i);
}

class PageWorkers {
 public:
  // `helpers` threads besides the caller's; fewer when the system makes fewer.
  explicit PageWorkers(std::size_t helpers);
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;
  ~PageWorkers();

  // Runs `job(i)` once for every i below `count`, on the helpers and the calling thread. `job`
  // must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& job);

  // The same, begun on the helpers alone while the caller goes on with other work; `finish` takes
  // the indexes still left on the calling thread and returns once the job is done. One job at a
  // time: no `run` or `begin` until the last `finish`, and `job` must live until it. Without
  // helpers the job is done within `begin`.
  void begin(std::size_t count, const std::function<void(std::size_t)>& job);
  void finish();

  std::size_t helpers() const { return threads_.size(); }

 private:
  void serve();
  void take_turns(const std::function<void(std::size_t)>& job, std::size_t count);
  void post(std::size_t count, const std::function<void(std::size_t)>& job);
  void join();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  const std::function<void(std::size_t)>* job_ = nullptr;  // none between runs
  const std::function<void(std::size_t)>* begun_ = nullptr;  // the job `finish` completes, and its count
  std::size_t begun_count_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t busy_ = 0;  // helpers inside the current job
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The helpers a run of pages is given: the machine's cores up to eight threads in all.
std::size_t page_helper_count();

// A leg's helpers, started the first time a run has more than one index, so that a leg with a page
// or two to work out starts none; until then each run is done on the calling thread.
class LazyPageWorkers {
 public:
  void run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (PageWorkers* workers = for_job(count)) {
      workers->run(count, job);
    } else {
      run_on_caller(count, job);
    }
  }
  // `PageWorkers::begin` and `finish`, the helpers started as `run` starts them.
  void begin(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (PageWorkers* workers = for_job(count)) {
      workers->begin(count, job);
    } else {
      run_on_caller(count, job);
    }
  }
  void finish() {
    if (workers_) workers_->finish();
  }
  bool started() const { return workers_.has_value(); }

 private:
  // The helpers for a job over `count` indexes: started by the first job of more than one.
  PageWorkers* for_job(std::size_t count) {
    if (count > 1 && !workers_) workers_.emplace(page_helper_count());
    return workers_ ? &*workers_ : nullptr;
  }

  std::optional<PageWorkers> workers_;
};

}  // namespace tovel::sync
