// The vault-wide reads of the derived index over the generated vault of
// generated_vault.hpp, with one extra page that 100 extra notes link to.
//
//   References100        the body of `references` for that page (100 backlinks); the floor to beat is
//                        ResolveEveryLink, what the body would cost reading and resolving every link row
//   References100Cold    the same right after a page row changed (as after a save), when the page list
//                        and its link resolver are built again
//   ResolveEveryLink     every wiki link row of the vault read and resolved against the pages
//   GraphSnapshot        the read and assembly of a whole-vault `graph_snapshot` with every kind shown
//   GraphReadOnly        the read of the graph alone (the part that holds the cache lock)
//   GraphSnapshotByText  GraphSnapshot with no link row's target page stored (as an index filled
//                        before the column was, or every row's text matched), for the change it made
//   GraphRowsStatement   the floor the read was first measured against: the page list and the link
//                        statement ordered by note path and target, stepped, nothing kept
//   GraphIdRowsStatement the floor of the read as it now is: the page list, the page ids and the
//                        unordered link statement stepped, nothing kept
//   GraphStoredPagesStatement the same with the statement the read steps now, which reads the link
//                        table alone: each row's stored source and target pages, and the text only of
//                        rows without a target page
//
// TOVEL_BENCH_NOTES overrides the number of notes (for a quick look).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "features/derived/graph.hpp"
#include "features/derived/links.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/references.hpp"
#include "generated_vault.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

constexpr int kBacklinks = 100;

sqlite::Connection& built_cache() {
  static Vault v;
  static sqlite::Connection conn = [] {
    std::ofstream(v.root / "hub.md", std::ios::binary) << "- the page everything points at\n";
    fs::create_directories(v.root / "pointers");
    for (int i = 0; i < kBacklinks; ++i) {
      std::ofstream(v.root / "pointers" / ("p" + std::to_string(i) + ".md"), std::ios::binary)
          << "# Pointer\n- see [[hub]] for the plan\n";
    }
    auto c = v.fresh_cache();
    if (!derived::rebuild(c, v.root)) std::abort();
    return c;
  }();
  return conn;
}

void References100(benchmark::State& state) {
  auto& conn = built_cache();
  std::size_t linked = 0;
  for (auto _ : state) {
    auto refs = derived::page_references(conn, "hub.md");
    if (!refs) state.SkipWithError(refs.error().message().c_str());
    linked = refs ? refs->linked.size() : 0;
  }
  if (linked != kBacklinks) state.SkipWithError("the page did not have its 100 backlinks");
  state.counters["linked"] = static_cast<double>(linked);
}

void References100Cold(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    state.PauseTiming();
    if (!conn.exec("UPDATE pages SET content_hash = content_hash WHERE rel_path = 'hub.md'")) state.SkipWithError("touch failed");
    state.ResumeTiming();
    auto refs = derived::page_references(conn, "hub.md");
    if (!refs || refs->linked.size() != kBacklinks) state.SkipWithError("the page did not have its 100 backlinks");
  }
}

void ResolveEveryLink(benchmark::State& state) {
  auto& conn = built_cache();
  std::size_t resolved = 0;
  for (auto _ : state) {
    auto pages = list_page_titles(conn);
    auto rows = derived::read_wikilink_rows(conn);
    if (!pages || !rows) state.SkipWithError("read failed");
    const derived::LinkResolver resolver(*pages);
    resolved = 0;
    for (const auto& row : *rows) resolved += resolver.pick(row.target) != nullptr ? 1 : 0;
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["resolved"] = static_cast<double>(resolved);
}

void snapshots(benchmark::State& state, sqlite::Connection& conn) {
  std::size_t edges = 0;
  for (auto _ : state) {
    auto input = derived::read_graph_edges(conn);
    if (!input) state.SkipWithError(input.error().message().c_str());
    const auto snapshot = derived::assemble_graph(*input, derived::GraphFilters{true, true, false});
    edges = snapshot.totals.edges;
    benchmark::DoNotOptimize(snapshot.seed);
  }
  state.counters["edges_total"] = static_cast<double>(edges);
}

void GraphSnapshot(benchmark::State& state) { snapshots(state, built_cache()); }

void GraphReadOnly(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto input = derived::read_graph_edges(conn);
    if (!input) state.SkipWithError(input.error().message().c_str());
    benchmark::DoNotOptimize(input->rows.size());
  }
}

void GraphSnapshotByText(benchmark::State& state) {
  auto& conn = built_cache();
  if (!conn.exec("SAVEPOINT by_text; UPDATE links SET target_page = NULL")) state.SkipWithError("clearing failed");
  snapshots(state, conn);
  if (!conn.exec("ROLLBACK TO by_text; RELEASE by_text")) state.SkipWithError("restoring failed");
}

void GraphRowsStatement(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto pages = list_page_titles(conn);
    auto stmt = conn.prepare(
        "SELECT sp.rel_path, l.kind, l.target FROM links l JOIN blocks b ON b.id = l.source_block_id "
        "JOIN pages sp ON sp.id = b.page_id ORDER BY sp.rel_path, l.kind, l.target");
    if (!pages || !stmt) state.SkipWithError("prepare failed");
    std::size_t rows = 0;
    while (*stmt->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

void GraphIdRowsStatement(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto pages = list_page_titles(conn);
    auto ids = conn.prepare("SELECT id, rel_path FROM pages");
    auto stmt = conn.prepare("SELECT b.page_id, l.kind, l.target FROM links l JOIN blocks b ON b.id = l.source_block_id");
    if (!pages || !ids || !stmt) state.SkipWithError("prepare failed");
    std::size_t rows = 0;
    while (*ids->step()) ++rows;
    while (*stmt->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

void GraphStoredPagesStatement(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto pages = list_page_titles(conn);
    auto ids = conn.prepare("SELECT id, rel_path FROM pages");
    auto stmt = conn.prepare(
        "SELECT coalesce(l.source_page, (SELECT b.page_id FROM blocks b WHERE b.id = l.source_block_id)), l.target_page, "
        "CASE WHEN l.target_page IS NULL THEN l.kind END, CASE WHEN l.target_page IS NULL THEN l.target END, l.rowid "
        "FROM links l");
    if (!pages || !ids || !stmt) state.SkipWithError("prepare failed");
    std::size_t rows = 0;
    while (*ids->step()) ++rows;
    while (*stmt->step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(References100)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(References100Cold)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(ResolveEveryLink)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphSnapshotByText)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphReadOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphRowsStatement)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphIdRowsStatement)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(GraphStoredPagesStatement)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
