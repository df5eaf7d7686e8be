#pragma once
// How far a walk over a whole vault's notes has come, for the window's "Indexing…" while a vault's
// first index of the run is built. The walk runs beneath the kernel's cache layer, which passes
// nothing of it through, so the reporter is set for the walking thread while the walk runs (the
// notes are consumed on that thread; only their reading is spread over workers).

#include <cstddef>
#include <functional>
#include <string_view>

namespace tovel {
class AppHandle;
}

namespace tovel::derived {

using IndexProgress = std::function<void(std::size_t done, std::size_t total)>;

// Walks of fewer notes are not reported: they are over before the window could draw the progress.
inline constexpr std::size_t kIndexProgressFloor = 100;

// Makes `progress` this thread's reporter until the scope ends; the one before is put back.
class IndexProgressScope {
 public:
  explicit IndexProgressScope(IndexProgress progress);
  ~IndexProgressScope();
  IndexProgressScope(const IndexProgressScope&) = delete;
  IndexProgressScope& operator=(const IndexProgressScope&) = delete;

 private:
  IndexProgress previous_;
};

// Tells this thread's reporter that `done` of `total` notes are walked: at the start, at each
// hundredth of the way and at the end. Nothing without a reporter or below the floor.
void report_index_progress(std::size_t done, std::size_t total);

// A reporter sending "index://progress" {vault_id, done, total} to the window.
IndexProgress index_progress_events(AppHandle& app, std::string_view vault_id);

}  // namespace tovel::derived
