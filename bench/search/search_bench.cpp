// Typing in the search box on a large vault: the `search` command (through the
// command table, as the front end calls it, after the run's first query) over
// the 40,000-note generated vault (1,000,000 blocks), against the bare
// full-text statement alone (same MATCH, ORDER BY bm25 and LIMIT) on the same
// database; the plain walk over every match (counted, nothing ranked), the floor under both; and
// `suggest_pages` on the same vault. BlockPassInOneStatement ranks every query in one statement, where
// the command ranks two common words in ranges side by side. SearchCommandWithoutWordCounts runs the command with the index's
// kept word counts forgotten.
//
// Each benchmark times a fixed mix of 20 queries (rare and common words, two-
// and three-letter prefixes, one single common letter, two-word queries) over
// a few rounds and reports the median, the 95th percentile and the slowest
// query's median, in milliseconds. Goals: the search median within 1.2x of the
// bare statement's and under 30 ms; the 95th percentile and the slowest query
// (the single letter) under 50 ms. With TOVEL_BENCH_EACH_QUERY set, each query's median is written
// to stderr after each benchmark of the mix, in the benchmarks' order. TOVEL_BENCH_REPLIES names a
// file the command's reply to each query of the mix is written to before the benchmarks run, so two
// builds' replies over the same vault can be compared byte for byte. TOVEL_BENCH_QUERY times that one
// query instead of the mix, and TOVEL_BENCH_ROUNDS sets the rounds (for a profile of one query).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../derived_index/generated_vault.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search.hpp"
#include "features/derived/search_term_rows.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

// TOVEL_BENCH_ROUNDS overrides the rounds (more samples for a profile).
int rounds() {
  static const int n = [] {
    const char* env = std::getenv("TOVEL_BENCH_ROUNDS");
    const int asked = env != nullptr ? std::atoi(env) : 0;
    return asked > 0 ? asked : 5;
  }();
  return n;
}

std::vector<std::string> query_mix() {
  // One query alone in place of the mix, so that a profile shows that query only.
  if (const char* only = std::getenv("TOVEL_BENCH_QUERY")) return {only};
  const Vocabulary v;
  const auto prefix = [&](std::size_t rank, std::size_t len) { return v.word(rank).substr(0, len); };
  return {
      v.word(7990),     v.word(6000),    v.word(4321),    v.word(2500),           // rare
      v.word(0),        v.word(1),       v.word(5),       v.word(40),             // common
      prefix(3, 2),     prefix(90, 2),   prefix(700, 2),                          // two letters
      prefix(2, 3),     prefix(150, 3),  prefix(3000, 3),                         // three letters
      prefix(0, 1),                                                               // one common letter
      v.word(0) + " " + v.word(1),      v.word(10) + " " + v.word(300),           // two words
      v.word(2) + " " + prefix(4, 2),   v.word(5000) + " " + v.word(20),
      v.word(7) + " " + v.word(7500),
  };
}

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
    if (!h.invoke("search", {{"vaultId", id}, {"query", "warm"}}).ok) std::abort();
    if (const char* dump = std::getenv("TOVEL_BENCH_REPLIES")) {
      std::ofstream out(dump, std::ios::binary);
      // The mix, longer prefixes and upper-case letters of its words, and a few more.
      std::vector<std::string> asked = query_mix();
      const Vocabulary v;
      constexpr std::size_t kRanks[] = {0, 1, 2, 5, 40, 3000};
      for (const std::size_t rank : kRanks) {
        asked.push_back(v.word(rank).substr(0, 4));
        asked.push_back(v.word(1) + " " + v.word(rank).substr(0, 3));
      }
      std::string upper;
      for (const char c : v.word(0)) upper += static_cast<char>(c - 'a' + 'A');
      asked.push_back(upper);
      asked.push_back(v.word(3) + " " + upper.substr(0, 4));
      // Other single letters, phrases of two words, and rare words alone and together.
      asked.push_back(v.word(1).substr(0, 1));
      asked.push_back(v.word(2).substr(0, 1));
      asked.push_back(v.word(0) + "-" + v.word(1));
      asked.push_back(v.word(2) + "-" + v.word(5) + " " + v.word(0));
      asked.push_back(v.word(7000));
      asked.push_back(v.word(5000).substr(0, 4));
      asked.push_back(v.word(7000) + " " + v.word(6000));
      for (const auto& q : asked) out << h.invoke("search", {{"vaultId", id}, {"query", q}}).value.dump() << "\n";
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Times every query of the mix over the rounds and reports the figures.
template <class F>
void time_mix(benchmark::State& state, F&& run_one) {
  const auto queries = query_mix();
  std::vector<double> all;
  std::map<std::string, std::vector<double>> by_query;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      for (const auto& q : queries) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!run_one(q)) state.SkipWithError(("query failed: " + q).c_str());
        const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
        all.push_back(ms.count());
        by_query[q].push_back(ms.count());
      }
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(all.begin(), all.end());
  std::string slowest;
  double slowest_ms = 0;
  for (const auto& [q, times] : by_query) {
    if (const double m = median(times); m > slowest_ms) slowest_ms = m, slowest = q;
  }
  if (std::getenv("TOVEL_BENCH_EACH_QUERY")) {
    for (const auto& [q, times] : by_query) std::fprintf(stderr, "%s\t%.2f\n", q.c_str(), median(times));
  }
  state.counters["median_ms"] = median(all);
  state.counters["p95_ms"] = all[std::min(all.size() - 1, all.size() * 95 / 100)];
  state.counters["slowest_ms"] = slowest_ms;
  state.SetLabel("slowest query: \"" + slowest + "\"");
}

void SearchCommand(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) { return s.h.invoke("search", {{"vaultId", s.id}, {"query", q}}).ok; });
}

// The same with the index's counts of its frequent words forgotten, so that every word of a query
// is counted by walking its rows again: what the kept counts save shows beside SearchCommand.
// They are filled again afterwards.
void SearchCommandWithoutWordCounts(benchmark::State& state) {
  Setup& s = setup();
  if (!s.bare.exec("DELETE FROM search_term_rows")) state.SkipWithError("counts not forgotten");
  time_mix(state, [&](const std::string& q) { return s.h.invoke("search", {{"vaultId", s.id}, {"query", q}}).ok; });
  auto tx = sqlite::Transaction::begin(s.bare);
  if (!tx || !derived::refill_term_rows(s.bare) || !tx->commit()) state.SkipWithError("counts not filled again");
}

void BareFtsStatement(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) {
    auto stmt = s.bare.prepare_cached(
        "SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH ?1 ORDER BY bm25(blocks_fts) LIMIT 51");
    if (!stmt || !stmt->bind(1, std::string_view(derived::search_match_expression(q)))) return false;
    std::int64_t sum = 0;
    for (;;) {
      auto more = stmt->step();
      if (!more) return false;
      if (!*more) break;
      sum += stmt->column_int(0);
    }
    benchmark::DoNotOptimize(sum);
    return true;
  });
}

// What any ranked answer pays at the least: every match of the expression visited once and
// counted, nothing scored or read. On a one-letter prefix that is most blocks of the vault.
void MatchWalkFloor(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) {
    auto stmt = s.bare.prepare_cached("SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH ?1");
    if (!stmt || !stmt->bind(1, std::string_view(derived::search_match_expression(q)))) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    benchmark::DoNotOptimize(stmt->column_int(0));
    return static_cast<bool>(stmt->reset());
  });
}

// The query body alone on the bench's own connection: what the command adds around it shows.
void SearchBody(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) {
    auto results = derived::run_search_sql(s.bare, q);
    benchmark::DoNotOptimize(results);
    return results.has_value();
  });
}

// The block pass alone, as the command runs it, and with every query ranked in one statement on the
// caller's connection: what ranking the rows of two common words in ranges side by side saves shows.
void BlockPass(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) {
    auto pass = derived::run_block_pass(s.bare, derived::search_match_expression(q));
    benchmark::DoNotOptimize(pass);
    return pass.has_value();
  });
}

void BlockPassInOneStatement(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state, [&](const std::string& q) {
    auto pass = derived::run_block_pass(s.bare, derived::search_match_expression(q), derived::RankSplit{.parts = 1});
    benchmark::DoNotOptimize(pass);
    return pass.has_value();
  });
}

// The run's first search on a connection of its own to the index an earlier run left, against
// the same query asked again on it: what a fresh connection pays once (its page keys, the rank
// function, statements, SQLite's cache) shows as the gap. A rare word keeps the full-text part small.
void FirstSearchOfAConnection(benchmark::State& state) {
  Setup& s = setup();
  const std::string query = Vocabulary().word(7990);
  std::vector<double> first, later;
  const auto timed = [&](sqlite::Connection& conn, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    auto results = derived::run_search_sql(conn, query);
    const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - t0;
    if (!results) state.SkipWithError("search failed");
    into.push_back(ms.count());
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      auto conn = open_cache_db(*cache_db_path(s.h.app().states().get<CacheDb>()->data_root(), s.id));
      if (!conn) {
        state.SkipWithError("open failed");
        return;
      }
      timed(*conn, first);
      for (int again = 0; again < 3; ++again) timed(*conn, later);
    }
  }
  std::ranges::sort(first);
  std::ranges::sort(later);
  state.counters["first_ms"] = first[first.size() / 2];
  state.counters["later_ms"] = later[later.size() / 2];
}

void SuggestPagesCommand(benchmark::State& state) {
  Setup& s = setup();
  time_mix(state,
           [&](const std::string& q) { return s.h.invoke("suggest_pages", {{"vaultId", s.id}, {"query", q}}).ok; });
}

BENCHMARK(SearchCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SearchCommandWithoutWordCounts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareFtsStatement)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MatchWalkFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SearchBody)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockPassInOneStatement)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FirstSearchOfAConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SuggestPagesCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
