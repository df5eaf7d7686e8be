// Opening the agenda or the task list of a large vault: `vault_agenda` and `vault_tasks` (through
// the command table, as the front end calls them, after the run's first query) over the
// 40,000-note generated vault (400,000 task blocks), against the bare task statement alone (the
// same SELECT stepped over every row, each column read) and the context outline read alone on the
// same database (in the shape the commands run it: pages in path order, each page's blocks by its
// index). Each benchmark runs a few rounds and reports the median in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../derived_index/generated_vault.hpp"
#include "features/derived/context.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/task_rows.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

constexpr int kRounds = 5;

struct Setup {
  bench::Vault vault;
  testing::Harness h;
  std::string id;
  sqlite::Connection bare;  // a connection of its own to the same cache.db

  Setup() {
    auto registered = vaults::register_vault_folder(*h.app().states().get<AppState>(), vault.root, std::nullopt);
    if (!registered) std::abort();
    id = registered->id;
    // The index as an earlier run of the program left it; the run's first query then only
    // reconciles an unchanged vault.
    auto opened = open_cache_db(*cache_db_path(h.app().states().get<CacheDb>()->data_root(), id));
    if (!opened || !derived::rebuild(*opened, vault.root)) std::abort();
    bare = std::move(*opened);
    if (!h.invoke("vault_tasks", {{"vaultId", id}}).ok) std::abort();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

template <class F>
void time_rounds(benchmark::State& state, F&& run_once) {
  std::vector<double> times;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!run_once()) state.SkipWithError("the call failed");
      const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
      times.push_back(ms.count());
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["slowest_ms"] = times.back();
}

void AgendaCommand(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] { return s.h.invoke("vault_agenda", {{"vaultId", s.id}, {"utcOffsetMinutes", 60}}).ok; });
}

void TaskListCommand(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] { return s.h.invoke("vault_tasks", {{"vaultId", s.id}}).ok; });
}

void BareTaskStatement(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] {
    auto stmt = s.bare.prepare(
        "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, b.depth, "
        "b.task_scheduled, b.task_due, b.task_done, b.task_cancelled, b.task_rule, b.task_estimate_min "
        "FROM pages p CROSS JOIN blocks b ON b.page_id = p.id WHERE b.block_type = 'task' AND b.task_state IS NOT NULL "
        "ORDER BY p.rel_path, b.seq");
    if (!stmt) return false;
    std::size_t bytes = 0;
    for (;;) {
      auto more = stmt->step();
      if (!more) return false;
      if (!*more) break;
      for (int c = 0; c < 14; ++c) bytes += stmt->column_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
    return true;
  });
}

// The statements the task list runs, bare: the count of each state and each state's first 500 rows
// through the task-state index, every column read.
void BareTaskListStatements(benchmark::State& state) {
  Setup& s = setup();
  const auto step_all = [&](sqlite::Statement& stmt, int columns) {
    std::size_t bytes = 0;
    for (;;) {
      auto more = stmt.step();
      if (!more) return false;
      if (!*more) break;
      for (int c = 0; c < columns; ++c) bytes += stmt.column_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
    return true;
  };
  time_rounds(state, [&] {
    auto counts = s.bare.prepare(
        "SELECT b.task_state, count(*) FROM blocks b CROSS JOIN pages p ON p.id = b.page_id "
        "WHERE b.block_type = 'task' AND b.task_state IS NOT NULL "
        "AND NOT (p.rel_path >= 'templates/' AND p.rel_path < 'templates0') GROUP BY b.task_state");
    if (!counts || !step_all(*counts, 2)) return false;
    for (const char* token : {"now", "todo", "done", "cancelled"}) {
      auto rows = s.bare.prepare(
          "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, b.depth "
          "FROM pages p CROSS JOIN blocks b ON b.page_id = p.id WHERE b.block_type = 'task' AND b.task_state = ?1 "
          "AND NOT (p.rel_path >= 'templates/' AND p.rel_path < 'templates0') ORDER BY p.rel_path, b.seq LIMIT 500");
      if (!rows || !rows->bind(1, std::string_view(token)) || !step_all(*rows, 8)) return false;
    }
    return true;
  });
}

// The other statement both commands run: the outline the contexts and enclosing tasks come from.
void ContextOutlineRead(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] {
    auto outline = derived::read_context_outline(s.bare);
    benchmark::DoNotOptimize(outline);
    return outline.has_value();
  });
}

// The agenda's rows read and assembled (both statements, the enclosing tasks), without the placement
// and the reply: what the command adds on top shows.
void AgendaRowsRead(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] {
    auto rows = derived::read_agenda_rows(s.bare);
    benchmark::DoNotOptimize(rows);
    return rows.has_value();
  });
}

BENCHMARK(AgendaCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskListCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareTaskListStatements)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareTaskStatement)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ContextOutlineRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgendaRowsRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
