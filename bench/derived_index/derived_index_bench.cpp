// The derived index over the generated vault of generated_vault.hpp.
//
//   Rebuild              a full rebuild into a fresh cache.db (goal: 5,000 notes a second or more)
//   RebuildWritesOnly    the SQLite part of a rebuild: rows computed beforehand, then written one row to a
//                        statement with their full-text rows (the rebuild writes many rows to one) and committed
//   RebuildFullTextOnly  the full-text part of a rebuild alone: the same rows' texts loaded into the scratch
//                        full-text indexes on their threads and moved into cache.db, as the rebuild does
//                        beside its other writes (the rebuild waits for it at its end, so it bounds the rebuild)
//   ListedLinkTargetsOnly what numbering the link rows adds before a rebuild writes: the listed paths' keys
//   ReconcileUnchanged   the reconcile of the unchanged vault (goal: within 2x of PlainWalkReadHash)
//   PlainWalkReadHash    a plain loop that lists the vault and reads and hashes every note
//   ReindexAfterSave     one page's reindex in its own transaction, as after a save (two texts in turn)
//   …WholePage           the same with every row of the page dropped and written again: its peer
//   …EarlierTaskIndex    the writes-only rebuild and the reindex with the agenda's task index swapped
//                        for the narrower task index it replaced: the peer that shows what keeping the
//                        agenda's index costs a write
//   SavesAfterRebuild    1,000 saves of different notes, each reindexed in its own transaction, right after
//                        a fresh rebuild: the mean, and the slowest save in `slowest_ms` (what merging the
//                        rebuild's full-text segments with those of the saves costs the first saves); its
//                        peer is ReindexAfterSave
//   LargePageReindex     one character typed into the middle of a 5 MB outline note, then its reindex in
//                        its own transaction (the rows of the unchanged blocks are kept)
//   …WholePage           its peer: the same page's rows all dropped and written again
//   …ParseOnly           its floor: the rows of the note computed, nothing read or written
//   UnresolvedLinks      the body of `unresolved_links`: every wiki link of the vault resolved against the pages
//
// TOVEL_BENCH_NOTES overrides the number of notes (for a quick look).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/derived/full_text_load.hpp"
#include "features/derived/link_stamps.hpp"
#include "features/derived/links.hpp"
#include "generated_vault.hpp"

#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/files/listing.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/fs/fs.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

Vault& vault() {
  static Vault v;
  return v;
}

// A built index shared by the reconcile and reindex benchmarks.
sqlite::Connection& built_cache() {
  static sqlite::Connection conn = [] {
    auto c = vault().fresh_cache();
    if (!derived::rebuild(c, vault().root)) std::abort();
    return c;
  }();
  return conn;
}

void Rebuild(benchmark::State& state) {
  Vault& v = vault();
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    state.ResumeTiming();
    if (auto r = derived::rebuild(conn, v.root); !r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(v.notes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void use_earlier_task_index(benchmark::State& state, sqlite::Connection& conn) {
  if (!conn.exec("DROP INDEX IF EXISTS blocks_task_agenda; "
                 "CREATE INDEX IF NOT EXISTS blocks_task_page ON blocks(page_id, seq) WHERE block_type = 'task'")) {
    state.SkipWithError("swapping the index failed");
  }
}

// Every note's rows, numbered as the rebuild numbers them, so that the link rows are written with their pages.
std::vector<derived::PageRows> vault_rows() {
  Vault& v = vault();
  auto listed = files::list_vault_notes(v.root);
  if (!listed) std::abort();
  std::vector<derived::PageRows> pages;
  pages.reserve(listed->size());
  std::vector<std::string> paths;
  for (const auto& note : *listed) paths.push_back(note.rel_path);
  const derived::ListedLinkTargets targets(paths);
  for (const auto& note : *listed) {
    auto bytes = read_file_if_present(v.root / note.rel_path);
    pages.push_back(derived::page_rows(note.rel_path, **bytes));
    targets.stamp(pages.size() - 1, pages.back());
  }
  return pages;
}

void writes_only(benchmark::State& state, bool agenda_index) {
  Vault& v = vault();
  const std::vector<derived::PageRows> pages = vault_rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    if (!agenda_index) use_earlier_task_index(state, conn);
    state.ResumeTiming();
    auto tx = sqlite::Transaction::begin(conn);
    auto bulk = derived::BulkLoad::begin(conn);  // as the rebuild loads
    if (!bulk) state.SkipWithError(bulk.error().message().c_str());
    auto writer = derived::PageWriter::prepare(conn);
    for (const auto& page : pages) {
      if (!writer->write_page(page)) state.SkipWithError("write failed");
    }
    if (!bulk->finish()) state.SkipWithError("finishing the load failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.counters["notes_per_s"] = benchmark::Counter(static_cast<double>(pages.size()) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void RebuildWritesOnly(benchmark::State& state) { writes_only(state, true); }

void RebuildFullTextOnly(benchmark::State& state) {
  Vault& v = vault();
  const std::vector<derived::PageRows> pages = vault_rows();
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    // Handed over by value, as the rebuild hands its rows over: the copies are made untimed.
    std::vector<derived::PageRows> copies = pages;
    std::vector<std::vector<std::int64_t>> ids(copies.size());
    std::int64_t next = 1;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      for (std::size_t b = 0; b < copies[i].blocks.size(); ++b) ids[i].push_back(next++);
    }
    blocks = static_cast<std::size_t>(next - 1);
    state.ResumeTiming();
    auto load = derived::FullTextLoad::start(conn);
    if (!load || !*load) {
      state.SkipWithError("no full-text load");
      break;
    }
    auto tx = sqlite::Transaction::begin(conn);
    for (std::size_t i = 0; i < copies.size(); ++i) (*load)->add_page(std::move(ids[i]), std::move(copies[i]));
    if (!(*load)->finish(conn)) state.SkipWithError("finishing the load failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
    if (!(*load)->close()) state.SkipWithError("closing the load failed");
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["notes_per_s"] = benchmark::Counter(static_cast<double>(pages.size()) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// What numbering the link rows adds to a rebuild before its first row is written: every listed
// path's keys and the winner of each.
void ListedLinkTargetsOnly(benchmark::State& state) {
  auto listed = files::list_vault_notes(vault().root);
  if (!listed) std::abort();
  std::vector<std::string> paths;
  for (const auto& note : *listed) paths.push_back(note.rel_path);
  std::int64_t named = 0;
  for (auto _ : state) {
    const derived::ListedLinkTargets targets(paths);
    named = targets.page_of("note 1");
    benchmark::DoNotOptimize(named);
  }
  if (named == 0) state.SkipWithError("the listed targets did not name note 1");
}
void RebuildWritesOnlyWithEarlierTaskIndex(benchmark::State& state) { writes_only(state, false); }

void ReconcileUnchanged(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto summary = derived::reconcile_index(conn, vault().root);
    if (!summary || !summary->reindexed.empty()) state.SkipWithError("the vault did not reconcile unchanged");
  }
}

void PlainWalkReadHash(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = files::list_vault_notes(vault().root);
    std::uint64_t sum = 0;
    for (const auto& note : *listed) {
      auto bytes = read_file_if_present(vault().root / note.rel_path);
      sum ^= fnv1a64(**bytes);
    }
    benchmark::DoNotOptimize(sum);
  }
}

void reindex_after_save(benchmark::State& state, bool agenda_index) {
  auto& conn = built_cache();
  // The shared index loses the agenda's index for good: this runs after every other use of it.
  if (!agenda_index) use_earlier_task_index(state, conn);
  const std::string rel = note_name(123);
  const Vocabulary vocabulary;
  // Two saves in turn, so every reindex meets a changed last line.
  const std::string note = note_text(vocabulary, 123, vault().notes);
  const std::string texts[2] = {note + "- one more line after the save\n", note + "- another line after the save\n"};
  std::size_t turn = 0;
  for (auto _ : state) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!derived::index_page(conn, rel, texts[turn++ % 2])) state.SkipWithError("reindex failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
}

void ReindexAfterSave(benchmark::State& state) { reindex_after_save(state, true); }

void SavesAfterRebuild(benchmark::State& state) {
  Vault& v = vault();
  const Vocabulary vocabulary;
  constexpr std::size_t kSaves = 1000;
  double slowest = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    if (auto r = derived::rebuild(conn, v.root); !r) state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
    for (std::size_t i = 0; i < kSaves; ++i) {
      const std::size_t n = (i * 37) % v.notes;
      const std::string text = note_text(vocabulary, n, v.notes) + "- a line added by save " + std::to_string(i) + "\n";
      const auto started = std::chrono::steady_clock::now();
      auto tx = sqlite::Transaction::begin(conn);
      if (!derived::index_page(conn, note_name(n), text)) state.SkipWithError("reindex failed");
      if (!tx->commit()) state.SkipWithError("commit failed");
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      slowest = std::max(slowest, took);
      total += took;
    }
  }
  state.counters["saves"] = static_cast<double>(kSaves);
  state.counters["slowest_ms"] = slowest;
  state.counters["mean_ms"] = total / static_cast<double>(kSaves * state.iterations());
}

// The peer of ReindexAfterSave in the same run: the same page's rows all dropped and written again,
// as a reindex did before it kept the rows of unchanged blocks.
void ReindexAfterSaveWholePage(benchmark::State& state) {
  auto& conn = built_cache();
  const std::string rel = note_name(123);
  const Vocabulary vocabulary;
  const std::string note = note_text(vocabulary, 123, vault().notes);
  const std::string texts[2] = {note + "- one more line after the save\n", note + "- another line after the save\n"};
  auto writer = derived::PageWriter::prepare(conn);
  if (!writer) state.SkipWithError("statements not prepared");
  std::size_t turn = 0;
  for (auto _ : state) {
    auto tx = sqlite::Transaction::begin(conn);
    const derived::PageRows rows = derived::page_rows(rel, texts[turn++ % 2]);
    if (!writer->unindex_page(rel) || !writer->insert_page(rows)) state.SkipWithError("reindex failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
}
void ReindexAfterSaveWithEarlierTaskIndex(benchmark::State& state) { reindex_after_save(state, false); }

// A cache of its own holding one 5 MB outline note, for the large-page reindex and its peers.
struct LargePage {
  std::string rel = "Huge.md";
  std::string text;
  fs::path dir;
  sqlite::Connection conn;
  std::size_t turn = 0;

  LargePage() {
    const std::string block =
        "## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n"
        "    - a grandchild `code`\n- [ ] a task \xE2\x8F\xB1 1h [due:: 2027-01-01]\n\n";
    while (text.size() < 5u * 1024 * 1024) text += block;
    char pattern[] = "/tmp/tovel-bench-large-page-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    auto opened = open_cache_db(dir / "cache.db");
    if (!opened) std::abort();
    conn = std::move(*opened);
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx || !derived::index_page(conn, rel, text) || !tx->commit()) std::abort();
  }
  ~LargePage() {
    conn = sqlite::Connection();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // One typed character in the middle, at a place that moves so that each save changes the page.
  const std::string& next_text() {
    text.insert(text.size() / 2 + (turn++ % 64), 1, 'x');
    return text;
  }
};

void LargePageReindex(benchmark::State& state) {
  LargePage page;
  for (auto _ : state) {
    const std::string& text = page.next_text();
    auto tx = sqlite::Transaction::begin(page.conn);
    if (!derived::index_page(page.conn, page.rel, text)) state.SkipWithError("reindex failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
}

void LargePageReindexWholePage(benchmark::State& state) {
  LargePage page;
  auto writer = derived::PageWriter::prepare(page.conn);
  if (!writer) state.SkipWithError("statements not prepared");
  for (auto _ : state) {
    const std::string& text = page.next_text();
    auto tx = sqlite::Transaction::begin(page.conn);
    const derived::PageRows rows = derived::page_rows(page.rel, text);
    if (!writer->unindex_page(page.rel) || !writer->insert_page(rows)) state.SkipWithError("reindex failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
}

void LargePageReindexParseOnly(benchmark::State& state) {
  LargePage page;
  for (auto _ : state) benchmark::DoNotOptimize(derived::page_rows(page.rel, page.next_text()));
}

void UnresolvedLinks(benchmark::State& state) {
  auto& conn = built_cache();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = derived::unresolved_link_hits(conn);
    if (!found) state.SkipWithError(found.error().message().c_str());
    hits = found ? found->size() : 0;
  }
  state.counters["unresolved"] = static_cast<double>(hits);
}

BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(RebuildWritesOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(RebuildFullTextOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ListedLinkTargetsOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ReconcileUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PlainWalkReadHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ReindexAfterSave)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(SavesAfterRebuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(ReindexAfterSaveWholePage)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(LargePageReindex)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(LargePageReindexWholePage)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(LargePageReindexParseOnly)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(UnresolvedLinks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(RebuildWritesOnlyWithEarlierTaskIndex)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ReindexAfterSaveWithEarlierTaskIndex)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace
