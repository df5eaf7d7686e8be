#pragma once
// The read-storm guard: an index walk that reads far more files than the work it set out to do logs a
// warning, and its vault root becomes the process's last read-storm root, which the account status
// reports until the user dismisses it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace tovel {

// Held by one index walk. `reads` is the walk's own counter (one per file visited or read); the
// check runs once, when the guard goes out of scope, however the walk ends.
class ReadStormGuard {
 public:
  ReadStormGuard(std::uint64_t& reads, std::string_view seam, std::filesystem::path root, std::uint64_t expected)
      : reads(reads), seam(seam), root(std::move(root)), expected(expected) {}
  ReadStormGuard(const ReadStormGuard&) = delete;
  ReadStormGuard& operator=(const ReadStormGuard&) = delete;
  ~ReadStormGuard();

  std::uint64_t& reads;
  std::string_view seam;  // "index rebuild", "index reconcile" or "index path reconcile"
  std::filesystem::path root;  // a copy: a walk may pass a temporary
  std::uint64_t expected;  // the files the walk set out to visit

 private:
  friend void note_read_storm(ReadStormGuard& guard);
  bool noted_ = false;
};

// The reads allowed before a walk counts as a storm: the larger of 200 and 3 × expected; nothing
// when 3 × expected overflows (never a storm).
std::optional<std::uint64_t> read_storm_threshold(std::uint64_t expected);

// Checks the guard's counter; on a storm logs the warning and remembers the root. Runs at most once
// per guard (the guard's destructor calls it when the walk did not).
void note_read_storm(ReadStormGuard& guard);

// The root of the latest storm in this process, if any.
std::optional<std::filesystem::path> last_read_storm_root();

}  // namespace tovel
