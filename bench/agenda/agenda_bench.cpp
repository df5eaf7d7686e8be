// Opening the agenda or the task list of a large vault: `vault_agenda` and `vault_tasks` (through
// the command table, as the front end calls them, after the run's first query) over the
// 40,000-note generated vault (400,000 task blocks), against the bare task statement alone (the
// same SELECT stepped over every row, each column read) and the context outline read alone on the
// same database (in the shape the commands run it: pages in path order, each page's blocks by its
// index), and against the agenda's own statements bare (its page list, its task keys and the whole
// rows of as many tasks as it shows) and, apart, its statements for the rows shown and their contexts.
// Each benchmark runs a few rounds and reports the median in milliseconds; the …BesideBare ones
// take a command and its bare statements in turns and report both medians and their ratio.
// TOVEL_BENCH_REPLIES names a file the agenda's and the task list's replies are written to before
// the benchmarks run (and the agenda of six other days), so two builds' replies over the same
// vault can be compared byte for byte.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include "../derived_index/generated_vault.hpp"
#include "features/derived/context.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/task_rows.hpp"
#include "features/tasks/agenda.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

constexpr int kRounds = 5;

// Mid-2025, amid the generated tasks' dates: the vault's rows fall in every bucket and day group.
testing::HarnessOptions pinned_clock() {
  testing::HarnessOptions options;
  options.clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds{1749988800}});
  return options;
}

struct Setup {
  bench::Vault vault;
  testing::Harness h{pinned_clock()};
  std::string id;
  sqlite::Connection bare;  // a connection of its own to the same cache.db
  // [page id, last seq, deepest depth, several rows] of each note of the agenda's rows shown with a
  // nested row, and [page id, last seq] of each of the others
  std::string walked_bounds;
  std::string flat_bounds;
  std::string flat_rows;  // [page id, seq] of each row shown of the latter notes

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
    shown_note_bounds();
    if (const char* dump = std::getenv("TOVEL_BENCH_REPLIES")) {
      std::ofstream out(dump, std::ios::binary);
      out << h.invoke("vault_agenda", {{"vaultId", id}, {"utcOffsetMinutes", 60}}).value.dump() << "\n";
      out << h.invoke("vault_tasks", {{"vaultId", id}}).value.dump() << "\n";
      // The agenda of other days too, a month apart, each day's rows in other buckets.
      auto keys = derived::read_agenda_keys(bare);
      if (!keys) std::abort();
      for (const std::int64_t days : {-150, -60, -30, 30, 90, 200}) {
        const auto day = dates::task_day_context(1749988800 + days * 86400, 60, "00:00");
        auto reply = tasks::agenda_reply(*keys, tasks::TasksConfig{}, day, tasks::agenda_reads_of(bare, *keys));
        if (!reply) std::abort();
        out << reply->dump() << "\n";
      }
    }
  }

  // The bounds the agenda's statements for its rows shown are given, taken from the rows its reply shows.
  void shown_note_bounds() {
    auto keys = derived::read_agenda_keys(bare);
    if (!keys) std::abort();
    // [page id, last seq, deepest depth, rows shown] of each note
    std::map<std::string, std::tuple<std::int64_t, std::uint32_t, std::int64_t, int>> notes;
    std::map<std::string, std::vector<std::uint32_t>> seqs;
    tasks::AgendaReads reads = tasks::agenda_reads_of(bare, *keys);
    const auto read_shown = reads.shown;
    reads.shown = [&](std::span<const derived::AgendaTaskKey* const> shown) {
      for (const derived::AgendaTaskKey* key : shown) {
        auto [at, added] = notes.try_emplace(keys->pages[key->page], keys->page_ids[key->page], key->seq, key->depth, 0);
        std::get<1>(at->second) = std::max(std::get<1>(at->second), key->seq);
        std::get<2>(at->second) = std::max(std::get<2>(at->second), key->depth);
        ++std::get<3>(at->second);
        seqs[keys->pages[key->page]].push_back(key->seq);
      }
      return read_shown(shown);
    };
    const auto day = dates::task_day_context(1749988800, 60, "00:00");
    if (!tasks::agenda_reply(*keys, tasks::TasksConfig{}, day, reads)) std::abort();
    const auto add = [](std::string& list, const std::string& item) { list += (list.size() > 1 ? "," : "") + item; };
    walked_bounds = flat_bounds = flat_rows = "[";
    for (const auto& [rel_path, bound] : notes) {
      const std::string page = std::to_string(std::get<0>(bound));
      if (std::get<2>(bound) != 0) {
        add(walked_bounds, '[' + page + ',' + std::to_string(std::get<1>(bound)) + ',' + std::to_string(std::get<2>(bound)) +
                               ',' + (std::get<3>(bound) > 1 ? '1' : '0') + ']');
        continue;
      }
      add(flat_bounds, '[' + page + ',' + std::to_string(std::get<1>(bound)) + ']');
      for (const std::uint32_t seq : seqs[rel_path]) add(flat_rows, '[' + page + ',' + std::to_string(seq) + ']');
    }
    walked_bounds += ']';
    flat_bounds += ']';
    flat_rows += ']';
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
bool bare_task_list_once(Setup& s) {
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
  {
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
  }
}

void BareTaskListStatements(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] { return bare_task_list_once(s); });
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

// The agenda's keys read and assembled (every task's dates and state, the enclosing tasks), without
// the placement, the rows shown and the reply: what the command adds on top shows.
void AgendaKeysRead(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] {
    auto keys = derived::read_agenda_keys(s.bare);
    benchmark::DoNotOptimize(keys);
    return keys.has_value();
  });
}

// The agenda's reply built over the same database without the command around it: keys, placement,
// rows shown and the reply.
void AgendaReplyBuilt(benchmark::State& state) {
  Setup& s = setup();
  const auto day = dates::task_day_context(1749988800, 60, "00:00");
  time_rounds(state, [&] {
    auto keys = derived::read_agenda_keys(s.bare);
    if (!keys) return false;
    auto reply = tasks::agenda_reply(*keys, tasks::TasksConfig{}, day, tasks::agenda_reads_of(s.bare, *keys));
    benchmark::DoNotOptimize(reply);
    return reply.has_value();
  });
}

// The floor of the agenda with its indexes in place: the statements it runs, bare (the page list,
// the task keys through the agenda's index, every column read in its type, and the whole rows of as many tasks as
// its six buckets show at most, by page and seq), nothing kept.
bool bare_agenda_once(Setup& s) {
  constexpr std::size_t kShown = 6 * 500;
  {
    std::size_t bytes = 0;
    auto pages = s.bare.prepare("SELECT id, rel_path FROM pages ORDER BY rel_path");
    if (!pages) return false;
    while (*pages->step()) bytes += pages->column_text(1).size() + static_cast<std::size_t>(pages->column_int(0) & 1);
    auto keys = s.bare.prepare(
        "SELECT page_id, seq, task_state, depth, task_scheduled, task_due, task_done, task_cancelled, "
        "task_close_marks FROM blocks WHERE block_type = 'task' AND task_state IS NOT NULL ORDER BY page_id, seq");
    if (!keys) return false;
    std::string ids = "[";
    std::size_t listed = 0;
    while (*keys->step()) {
      for (const int c : {0, 1, 3, 8}) bytes += static_cast<std::size_t>(keys->column_int(c) & 1);
      for (const int c : {2, 4, 5, 6, 7}) bytes += keys->column_text(c).size();
      if (listed++ >= kShown) continue;
      if (listed > 1) ids += ',';
      ids += '[' + std::to_string(keys->column_int(0)) + ',' + std::to_string(keys->column_int(1)) + ']';
    }
    ids += "]";
    auto rows = s.bare.prepare(
        "WITH wanted(k, page_id, seq) AS MATERIALIZED (SELECT key, value ->> 0, value ->> 1 FROM json_each(?1)) "
        "SELECT j.k, p.title, p.content_hash, b.content, b.anchor_id, b.task_rule, b.task_estimate_min "
        "FROM wanted j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq = j.seq "
        "CROSS JOIN pages p ON p.id = b.page_id");
    if (!rows || !rows->bind(1, std::string_view(ids))) return false;
    while (*rows->step()) {
      for (int c = 0; c < 7; ++c) bytes += rows->column_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
    return true;
  }
}

void BareAgendaStatements(benchmark::State& state) {
  Setup& s = setup();
  time_rounds(state, [&] { return bare_agenda_once(s); });
}

// A command and its bare statements taken in turns, round after round, so that both figures of
// the ratio meet the same load on a shared machine; the ratio is that of the two medians.
template <class Command, class Bare>
void time_beside(benchmark::State& state, Command&& command, Bare&& bare) {
  std::vector<double> command_ms;
  std::vector<double> bare_ms;
  const auto timed = [&](auto& run_once, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_once()) state.SkipWithError("the call failed");
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : state) {
    for (int round = 0; round < 2 * kRounds; ++round) {
      timed(bare, bare_ms);
      timed(command, command_ms);
    }
  }
  std::ranges::sort(command_ms);
  std::ranges::sort(bare_ms);
  const double command_median = command_ms[command_ms.size() / 2];
  const double bare_median = bare_ms[bare_ms.size() / 2];
  state.counters["median_ms"] = command_median;
  state.counters["bare_median_ms"] = bare_median;
  state.counters["ratio"] = command_median / bare_median;
}

void AgendaCommandBesideBare(benchmark::State& state) {
  Setup& s = setup();
  time_beside(
      state, [&] { return s.h.invoke("vault_agenda", {{"vaultId", s.id}, {"utcOffsetMinutes", 60}}).ok; },
      [&] { return bare_agenda_once(s); });
}

void TaskListCommandBesideBare(benchmark::State& state) {
  Setup& s = setup();
  time_beside(state, [&] { return s.h.invoke("vault_tasks", {{"vaultId", s.id}}).ok; },
              [&] { return bare_task_list_once(s); });
}

// The statements the agenda reads its rows shown and their contexts with, bare, every column read:
// the notes with a nested row shown walked up to their last row shown, keeping the headings and list
// items a context walk can reach, the last row shown and, in a note with several rows shown, every
// task; of the other notes, the headings before their last row shown through the heading index,
// and their rows shown by page and seq.
void BareAgendaOutlineStatement(benchmark::State& state) {
  Setup& s = setup();
  const auto step_all = [](sqlite::Statement& rows) {
    std::size_t bytes = 0;
    while (*rows.step()) {
      for (int c = 0; c < 9; ++c) bytes += rows.column_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
  };
  time_rounds(state, [&] {
    auto walk = s.bare.prepare(
        "WITH bound(k, page_id, last_seq, max_depth, many) AS MATERIALIZED "
        "(SELECT key, value ->> 0, value ->> 1, value ->> 2, value ->> 3 FROM json_each(?1)) "
        "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content, b.anchor_id, b.task_rule, "
        "b.task_estimate_min FROM bound j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq <= j.last_seq "
        "WHERE b.seq = j.last_seq OR (j.many AND b.block_type = 'task') "
        "OR (b.block_type IN ('bullet', 'ordered', 'task') AND b.depth < j.max_depth) "
        "OR (b.heading_level IS NOT NULL AND b.depth <= j.max_depth)");
    auto headings = s.bare.prepare(
        "WITH bound(k, page_id, last_seq) AS MATERIALIZED (SELECT key, value ->> 0, value ->> 1 FROM json_each(?1)) "
        "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content, NULL, NULL, NULL "
        "FROM bound j CROSS JOIN blocks b INDEXED BY blocks_heading ON b.page_id = j.page_id AND b.seq < j.last_seq "
        "WHERE b.heading_level IS NOT NULL AND b.depth <= 0");
    auto rows = s.bare.prepare(
        "WITH wanted(k, page_id, seq) AS MATERIALIZED (SELECT key, value ->> 0, value ->> 1 FROM json_each(?1)) "
        "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content, b.anchor_id, b.task_rule, "
        "b.task_estimate_min FROM wanted j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq = j.seq");
    if (!walk || !headings || !rows || !walk->bind(1, std::string_view(s.walked_bounds)) ||
        !headings->bind(1, std::string_view(s.flat_bounds)) || !rows->bind(1, std::string_view(s.flat_rows))) {
      return false;
    }
    step_all(*walk);
    step_all(*headings);
    step_all(*rows);
    return true;
  });
}

BENCHMARK(AgendaCommandBesideBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskListCommandBesideBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgendaCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TaskListCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareTaskListStatements)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareTaskStatement)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ContextOutlineRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareAgendaOutlineStatement)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareAgendaStatements)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgendaReplyBuilt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgendaKeysRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
