/*
 * Keeps one reporter per thread, installed and put back by a scope object, and thins a walk's
 * counts before they reach it.
 */
#include "features/derived/index_progress.hpp"

#include <string>
#include <utility>

#include "kernel/command/command.hpp"

namespace tovel::derived {
namespace {

thread_local IndexProgress t_progress;
thread_local std::size_t t_last_step = 0;

}  // namespace

IndexProgressScope::IndexProgressScope(IndexProgress progress) : previous_(std::exchange(t_progress, std::move(progress))) {}

IndexProgressScope::~IndexProgressScope() { t_progress = std::move(previous_); }

void report_index_progress(std::size_t done, std::size_t total) {
  if (!t_progress || total < kIndexProgressFloor) return;
  // Percent rounded down: of 250 notes, 3 and 4 both give 1, so 4 is skipped and 5 reports 2. The
  // floor above also keeps `total` from being zero here.
  const std::size_t step = done * 100 / total;
  if (done != 0 && done != total && step == t_last_step) return;
  t_last_step = step;
  // A failing reporter must not fail the walk: the index matters more than its progress line.
  try {
    t_progress(done, total);
  } catch (...) {
  }
}

IndexProgress index_progress_events(AppHandle& app, std::string_view vault_id) {
  // The id is copied because the view may not outlive this call; `app` is held by reference and
  // must outlive the reporter.
  return [&app, id = std::string(vault_id)](std::size_t done, std::size_t total) {
    app.emit("index://progress", Json{{"vault_id", id}, {"done", done}, {"total", total}});
  };
}

}  // namespace tovel::derived
