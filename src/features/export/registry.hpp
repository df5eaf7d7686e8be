#pragma once
// The two registries of an export: the prepared jobs (`ExportJobs`, at most the
// two newest preflights, each with its snapshot and its cancel, start and finish
// flags) and the jobs waiting for the front end's renderings (`FulfilRegistry`,
// process-wide, each with its answer slot and its wake-up channel). No two of
// the registry, job and slot locks are ever held together.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/export/census.hpp"
#include "features/export/collect.hpp"
#include "features/export/fulfil.hpp"
#include "features/export/snapshot.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/random.hpp"

namespace tovel::exports {

struct ExportJob {
  std::optional<ExportSnapshot> snapshot;  // none once a cancel dropped it
  bool cancel_requested = false;
  bool finished = false;
  bool started = false;
};

class ExportJobs {
 public:
  static constexpr std::size_t kKept = 2;

  // Inserts (replacing an entry of the same id) and forgets the oldest beyond the two newest.
  void register_job(std::string id, ExportSnapshot snapshot);
  // The snapshot's title. A job already started is refused as stale: a second export of the same
  // job would take over the first one's answer slot.
  Result<std::string> begin(std::string_view id);
  bool cancel_requested(std::string_view id) const;
  Result<void> mark_finished(std::string_view id);
  void remove(std::string_view id);
  void cancel(std::string_view id);

  // Runs `fn` on the job's snapshot under the lock (the export's collection step).
  template <class F>
  auto with_snapshot(std::string_view id, F&& fn) -> Result<decltype(fn(std::declval<ExportSnapshot&>()))> {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::unexpected(AppError::export_job_stale());
    if (!it->second.snapshot) return std::unexpected(AppError::transfer_cancelled());
    if constexpr (std::is_void_v<decltype(fn(std::declval<ExportSnapshot&>()))>) {
      fn(*it->second.snapshot);
      return {};
    } else {
      return fn(*it->second.snapshot);
    }
  }

  // Job ids are drawn from here; tests put a seeded source in.
  void set_random(RandomSource& random) { random_ = &random; }
  RandomSource& random() const { return *random_; }

  // How long an export waits for the front end's renderings; tests shorten it.
  void set_artifact_wait(std::chrono::milliseconds wait) { artifact_wait_ = wait; }
  std::chrono::milliseconds artifact_wait() const { return artifact_wait_; }

  // For checks: whether the job is registered, and whether it still has its snapshot.
  bool contains(std::string_view id) const;
  bool has_snapshot(std::string_view id) const;

  // The files this run's exports wrote: only these may be opened or shown from the export's
  // summary, so the page cannot have an arbitrary path opened.
  void remember_written(const std::filesystem::path& path);
  bool wrote(const std::filesystem::path& path) const;

 private:
  std::deque<std::filesystem::path> written_;
  mutable std::mutex mutex_;
  RandomSource* random_ = &system_random();
  std::chrono::milliseconds artifact_wait_{10'000};
  std::deque<std::string> order_;
  std::map<std::string, ExportJob, std::less<>> jobs_;
};

// Room for one signal; sending never blocks and a second signal is dropped.
class WakeChannel {
 public:
  void send();
  // True when a signal came before the deadline; the signal is taken.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  bool try_take();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

enum class SlotState : std::uint8_t { New = 0, Awaiting = 1, Answered = 2, Failed = 3, Cancelled = 4, Collected = 5 };

struct CollectedAnswers {
  std::optional<KatexAssets> katex;
  ArtifactAnswers answers;
};

// One result of the front end's answer, as read from `export_fulfil_artifacts`.
struct ArtifactResult {
  ArtifactId id = 0;
  ArtifactAnswer answer;  // Degraded or Rendered
};

struct ArtifactBatchResponse {
  std::string job;
  std::vector<ArtifactResult> results;
  std::optional<KatexAssets> katex;
};

// The waiting job's answers, shared with the registry.
class FulfilSlot {
 public:
  FulfilSlot(std::string job, const std::vector<ArtifactRequest>& requests);

  SlotState state() const;
  // new → awaiting; false when the state has already left new (a cancel came first).
  bool begin_awaiting();
  // new or awaiting → failed (the batch could not go out, or the wait ended without a signal).
  void stop_waiting();
  // new or awaiting → cancelled; true when it changed.
  bool cancel();
  // Files an answer (only while awaiting); true when the job is to be woken.
  bool file(const ArtifactBatchResponse& response);
  // Every pending answer takes the batch cause, else `fallback`; the slot ends collected.
  CollectedAnswers collect_answers(const DegradationCause& fallback);

 private:
  struct Entry {
    ArtifactAnswer answer;
    RenderedArtifact::Kind expected = RenderedArtifact::Kind::Highlight;
  };
  mutable std::mutex mutex_;
  std::string job_;
  SlotState state_ = SlotState::New;
  std::optional<KatexAssets> katex_;
  std::optional<DegradationCause> batch_cause_;
  std::map<ArtifactId, Entry> answers_;
};

// The artifact kind a request expects back.
RenderedArtifact::Kind expected_artifact_kind(ArtifactRequest::Kind kind);

class FulfilRegistry {
 public:
  struct Entry {
    std::shared_ptr<WakeChannel> wake;
    std::shared_ptr<FulfilSlot> slot;
  };
  void register_slot(std::string job, std::shared_ptr<WakeChannel> wake, std::shared_ptr<FulfilSlot> slot);
  void unregister(std::string_view job);
  std::optional<Entry> lookup(std::string_view job) const;
  void cancel(std::string_view job);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The one registry of the process.
FulfilRegistry& fulfil_registry();

// What `export_cancel` does: the job first, then its wait.
void cancel_export(ExportJobs& jobs, FulfilRegistry& registry, std::string_view job);

// The front end's answer checked and filed into the waiting job; ignored when no job waits.
void fulfil_artifacts(FulfilRegistry& registry, const ArtifactBatchResponse& response);

// Trust checks of the answer: the KaTeX sheet may refer only to data URLs and "#" fragments, and
// a diagram must be a plain SVG drawing without scripts.
bool is_safe_katex_css(std::string_view css);
bool is_safe_svg(std::string_view svg);

}  // namespace tovel::exports
