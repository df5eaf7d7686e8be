#pragma once
// The Linux inotify backend: one watch per folder of a watched tree, raw
// records decoded and turned into watch events (renames paired by cookie, also
// across two reads), folders that appear watched at once and scanned for what
// appeared before their watch existed, folders renamed inside the tree re-keyed.
// A reader thread drains the descriptor continuously.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "features/watch/events.hpp"

namespace tovel::watch {

// One inotify record as the kernel wrote it.
struct RawRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // without the kernel's NUL padding
  friend bool operator==(const RawRecord&, const RawRecord&) = default;
};

// The whole records of one read; a truncated record at the end is left out.
std::vector<RawRecord> decode_inotify_records(std::span<const std::byte> buffer);

// What one read (or one scan) produced.
struct WatchOutputs {
  std::vector<WatchEvent> events;
  std::vector<WatchError> errors;
  bool empty() const { return events.empty() && errors.empty(); }
};

// Turns raw records into watch events against a table of watches. Not thread-safe: its owner
// serialises the calls.
class EventDecoder {
 public:
  struct Actions {
    // A folder appeared inside a recursive watch: watch it and everything below it, and report what
    // is already inside as created.
    std::function<void(const std::filesystem::path& folder, WatchOutputs& out)> folder_appeared;
    // Stops a watch (a folder moved out of the tree).
    std::function<void(int wd)> remove_watch;
  };

  explicit EventDecoder(Actions actions) : actions_(std::move(actions)) {}

  // Records a watch; `top` marks a folder the caller asked for (not one found below it).
  void add_watch(int wd, const std::filesystem::path& path, bool recursive, bool top);
  std::optional<int> wd_of(const std::filesystem::path& path) const;
  std::size_t watch_count() const { return by_wd_.size(); }

  // One read's records. The "from" half of a rename that arrived in an earlier read and is still
  // unpaired becomes a name change with the old path only; one of this read waits for the next read.
  void feed(const std::vector<RawRecord>& records, std::chrono::steady_clock::time_point now,
            WatchOutputs& out);
  // Every waiting "from" becomes a name change with the old path only (no read followed in time).
  void flush_pending(std::chrono::steady_clock::time_point now, WatchOutputs& out);
  bool has_pending() const { return !pending_.empty(); }

 private:
  struct Entry {
    std::filesystem::path path;
    bool recursive = false;
    bool top = false;
  };
  struct PendingFrom {
    std::uint32_t cookie = 0;
    std::filesystem::path path;
    bool is_dir = false;
    std::uint64_t read = 0;
  };

  void handle(const RawRecord& record, std::chrono::steady_clock::time_point now, WatchOutputs& out);
  void unpaired_from(const PendingFrom& from, std::chrono::steady_clock::time_point now,
                     WatchOutputs& out);
  bool has_watches_under(const std::filesystem::path& folder) const;
  void rekey(const std::filesystem::path& from, const std::filesystem::path& to);
  void drop_watches_under(const std::filesystem::path& folder);

  Actions actions_;
  std::unordered_map<int, Entry> by_wd_;
  std::map<std::string, int> by_path_;
  std::vector<PendingFrom> pending_;
  std::uint64_t reads_ = 0;
};

// Test hooks for failures that are hard to cause for real.
struct InotifyHooks {
  std::function<bool()> refuse_instance;  // true: inotify_init1 fails as with EMFILE
};

// The inotify instance with its reader thread. Outputs go to `sink` on the reader thread (or on the
// thread that calls `watch`, for what a scan finds).
class InotifyWatcher {
 public:
  using Sink = std::function<void(WatchOutputs)>;

  static std::expected<std::unique_ptr<InotifyWatcher>, WatchError> create(Sink sink, const InotifyHooks& hooks = {});
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches a folder, with `recursive` every folder below it too. A missing folder is "PathNotFound",
  // the per-user watch limit "MaxFilesWatch".
  std::optional<WatchError> watch(const std::filesystem::path& folder, bool recursive);
  // Starts the reader thread ("tovel-watch-rd").
  bool start();
  std::size_t watch_count() const;

 private:
  InotifyWatcher(int fd, int wake_fd, Sink sink);
  void reader();
  void report_error(int errno_value);
  std::optional<WatchError> add_tree(const std::filesystem::path& folder, bool recursive, bool top,
                                     WatchOutputs* report);
  void folder_appeared(const std::filesystem::path& folder, WatchOutputs& out);

  int fd_;
  int wake_fd_;
  Sink sink_;
  mutable std::mutex mutex_;  // guards decoder_
  EventDecoder decoder_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tovel::watch
