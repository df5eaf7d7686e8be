// The background-activity registry: what the activity strip and feed of the front end show.
//
// A long operation opens an activity and keeps the handle while it works:
//
//   auto handle = activity_begin(ActivitySource::Export, activity_label::Exporting{name},
//                                ActivityKind::Determinate, notifier);
//   handle.report_progress(done, total);   // announced at most about ten times a second
//   handle.finish(ActivityOutcome::Ok);    // or handle.fail(error); dropping it unfinished fails it
//
// A short event is recorded at once as a finished message with `push_activity_entry`. Every visible
// change calls the notifier (in the program: `emit_activity_changed` bound to the application), always
// after the registry lock is released, so a reader woken by it sees the change.
//
// The registry is process-wide and in memory only. This header stays free of JSON so that every
// producer can include it; the feed and the commands are in activity_feed.hpp and activity_commands.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel {

enum class ActivitySource : std::uint8_t {
  SyncRound = 0,
  AssetTransfer = 1,
  Import = 2,
  Export = 3,
  NoteExport = 4,
  Paste = 5,
  Capture = 6,
  Recovery = 7,
  Transcribe = 8,
  Model = 9,
};

enum class ActivityKind : std::uint8_t {
  Indeterminate = 0,  // a task whose extent is unknown
  Determinate = 1,    // a task that reports done/total
  Message = 2,        // a one-shot entry, finished when created
};

enum class ActivityOutcome : std::uint8_t { Ok = 0, Cancelled = 1, Failed = 2 };

// What a paste did to an image; built by the paste code and carried unchanged.
namespace paste_notice {
struct Resized {
  std::uint32_t from_width = 0;
  std::uint32_t from_height = 0;
  std::uint32_t to_width = 0;
  std::uint32_t to_height = 0;
  std::optional<std::uint64_t> saved_bytes;
  friend bool operator==(const Resized&, const Resized&) = default;
};
struct MetadataRemoved {
  friend bool operator==(const MetadataRemoved&, const MetadataRemoved&) = default;
};
enum class MetadataKeptCause : std::uint8_t { Gif, UnsupportedType, UnreadablePng, UnreadableJpeg, UnreadableWebp };
struct MetadataKept {
  MetadataKeptCause cause = MetadataKeptCause::Gif;
  friend bool operator==(const MetadataKept&, const MetadataKept&) = default;
};
struct Reused {
  std::string path;
  friend bool operator==(const Reused&, const Reused&) = default;
};
struct Converted {
  std::optional<std::uint64_t> saved_bytes;
  friend bool operator==(const Converted&, const Converted&) = default;
};
}  // namespace paste_notice

using PasteNotice = std::variant<paste_notice::Resized, paste_notice::MetadataRemoved, paste_notice::MetadataKept,
                                 paste_notice::Reused, paste_notice::Converted>;

// What an activity is about.
namespace activity_label {
struct Syncing {
  std::string vault;
  friend bool operator==(const Syncing&, const Syncing&) = default;
};
struct SyncingAssets {
  friend bool operator==(const SyncingAssets&, const SyncingAssets&) = default;
};
struct Exporting {
  std::string name;
  friend bool operator==(const Exporting&, const Exporting&) = default;
};
struct Importing {
  std::string name;
  friend bool operator==(const Importing&, const Importing&) = default;
};
struct ImportingVault {
  friend bool operator==(const ImportingVault&, const ImportingVault&) = default;
};
struct FilesNotImported {
  std::uint32_t count = 0;
  friend bool operator==(const FilesNotImported&, const FilesNotImported&) = default;
};
struct UnsavedChangesFound {
  std::string note;
  friend bool operator==(const UnsavedChangesFound&, const UnsavedChangesFound&) = default;
};
struct Paste {
  PasteNotice notice;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct Capture {
  std::uint32_t filed = 0;
  std::uint32_t skipped = 0;
  friend bool operator==(const Capture&, const Capture&) = default;
};
struct Transcribing {
  std::string name;
  friend bool operator==(const Transcribing&, const Transcribing&) = default;
};
struct Listening {
  std::string name;
  friend bool operator==(const Listening&, const Listening&) = default;
};
struct DownloadingModel {
  std::string name;
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const DownloadingModel&, const DownloadingModel&) = default;
};
struct DownloadingDetector {
  std::uint64_t bytes = 0;
  friend bool operator==(const DownloadingDetector&, const DownloadingDetector&) = default;
};
}  // namespace activity_label

using ActivityLabel =
    std::variant<activity_label::Syncing, activity_label::SyncingAssets, activity_label::Exporting,
                 activity_label::Importing, activity_label::ImportingVault, activity_label::FilesNotImported,
                 activity_label::UnsavedChangesFound, activity_label::Paste, activity_label::Capture,
                 activity_label::Transcribing, activity_label::Listening, activity_label::DownloadingModel,
                 activity_label::DownloadingDetector>;

// A count a producer holds as a wider number, as a label carries it (the 32-bit maximum when larger).
constexpr std::uint32_t activity_count(std::uint64_t count) {
  return count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
}

// Why a finished activity failed.
struct ActivityFailure {
  enum class Kind : std::uint8_t { None, EndedUnexpectedly, Error };
  Kind kind = Kind::None;
  std::optional<AppError> error;  // for Error
};

// What a finisher says about the end: a message and, when there was one, the error.
struct ActivityReason {
  std::string message;
  std::optional<AppError> error;
};

struct ActivityProgress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  friend bool operator==(const ActivityProgress&, const ActivityProgress&) = default;
};

using SteadyInstant = std::chrono::steady_clock::time_point;

struct ActivityEnd {
  SteadyInstant finished_at{};
  ActivityOutcome outcome = ActivityOutcome::Ok;
  bool unexpected = false;
  ActivityFailure failure;
};

struct ActivityEntry {
  std::uint32_t seq = 0;
  ActivitySource source = ActivitySource::SyncRound;
  ActivityKind kind = ActivityKind::Indeterminate;
  ActivityLabel label;
  std::optional<std::string> detail;
  std::optional<std::string> cancellable;  // the cancel token; the registry only stores and shows it
  std::optional<ActivityProgress> progress;
  SteadyInstant started_at{};
  std::optional<ActivityEnd> end;  // present once finished
};

// Announces a visible change (called without arguments, never under the registry lock).
using ActivityNotifier = std::function<void()>;

class ActivityRegistry;

enum class ClearCancellable : std::uint8_t { Cleared, NoneSet, NotRunning };

// The owner's grip on one running activity. Move-only; may be moved to another thread. Dropping it
// unfinished ends the activity as failed, "ended unexpectedly".
class ActivityHandle {
 public:
  ActivityHandle(ActivityHandle&& other) noexcept = default;
  // Ends this handle's own activity (as a drop would) before taking over the other's.
  ActivityHandle& operator=(ActivityHandle&& other) noexcept;
  ActivityHandle(const ActivityHandle&) = delete;
  ActivityHandle& operator=(const ActivityHandle&) = delete;
  ~ActivityHandle();

  std::uint32_t seq() const;

  // Stores the pair; announces for the first and last report and otherwise at most every 100 ms.
  void report_progress(std::uint32_t done, std::uint32_t total);
  void set_detail(std::string detail);             // no announcement
  void set_cancellable(std::string token);         // no announcement
  ClearCancellable clear_cancellable();            // no announcement
  void set_label(ActivityLabel label);             // announces
  void set_determinate();                          // announces

  // Ends the activity once; later finishes (and the drop) do nothing.
  void finish(ActivityOutcome outcome, bool unexpected = false, std::optional<ActivityReason> reason = std::nullopt);
  // Finish as failed with the error's sentence as the reason and a copy of the error.
  void fail(const AppError& error);
  // Finish as failed, unexpected, "ended unexpectedly".
  void end_unexpectedly();

 private:
  friend class ActivityRegistry;
  struct State {
    ActivityRegistry* registry = nullptr;
    std::uint32_t seq = 0;
    ActivityNotifier notify;
    std::mutex throttle;  // guards last_notified only, so handles never contend with each other
    SteadyInstant last_notified{};
    std::atomic<bool> ended{false};
  };
  explicit ActivityHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
  void announce() const;

  std::unique_ptr<State> state_;  // null once moved from
};

class ActivityRegistry {
 public:
  static constexpr std::size_t kFinishedLimit = 200;

  // What the lock guards.
  struct Contents {
    std::vector<ActivityEntry> running;   // in the order they were begun
    std::deque<ActivityEntry> finished;   // oldest first, at most kFinishedLimit
    std::uint32_t last_seq = 0;           // the first handed out is 1
    std::uint32_t seen_through = 0;       // the highest sequence number the front end acknowledged
  };

  // `clock` must outlive the registry (or be replaced first).
  explicit ActivityRegistry(const Clock& clock = system_clock());
  ActivityRegistry(const ActivityRegistry&) = delete;
  ActivityRegistry& operator=(const ActivityRegistry&) = delete;

  // The process's registry, created empty on first use and never destroyed (handles may outlive main).
  static ActivityRegistry& global();

  // The monotonic clock the registry and its handles read; tests install a fake one.
  void set_clock(const Clock& clock) { clock_.store(&clock, std::memory_order_release); }
  const Clock& clock() const { return *clock_.load(std::memory_order_acquire); }
  SteadyInstant now() const { return clock().steady_now(); }

  ActivityHandle begin(ActivitySource source, ActivityLabel label, ActivityKind kind, ActivityNotifier notifier);
  // Records a finished message at once; returns its sequence number.
  std::uint32_t push_entry(ActivitySource source, ActivityLabel label, const ActivityNotifier& notifier);
  // Raises the seen-through watermark; true when it rose.
  bool mark_seen(std::uint32_t seen_through);

  // Runs `fn(const Contents&)` under the lock and returns what it returns. Keep it short: producers wait.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(static_cast<const Contents&>(contents_));
  }
  Contents copy() const {
    return read([](const Contents& c) { return c; });
  }

  // Forgets everything and restarts the sequence at 1; for tests that share the process's registry.
  void reset_for_tests();

 private:
  friend class ActivityHandle;
  ActivityEntry* running_entry(std::uint32_t seq);  // under the lock
  void push_finished(ActivityEntry entry);          // under the lock

  // A plain mutex: a holder that throws midway leaves the lists consistent (every change is one
  // container operation), so the registry stays usable instead of turning into an error.
  mutable std::mutex mutex_;
  Contents contents_;
  std::atomic<const Clock*> clock_;
};

// The process-wide registry's operations.
ActivityHandle activity_begin(ActivitySource source, ActivityLabel label, ActivityKind kind,
                              ActivityNotifier notifier);
std::uint32_t push_activity_entry(ActivitySource source, ActivityLabel label, const ActivityNotifier& notifier);
bool mark_activity_seen(std::uint32_t seen_through);

}  // namespace tovel
