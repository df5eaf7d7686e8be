// Parsing speed of the document parser, blocks alone and with the inline runs of every block,
// beside md4c and cmark-gfm on the same inputs in the same process: one 1 MB generated note,
// 1,000 generated notes, and a corpus of real-world Markdown when scripts/markdown_corpus has
// gathered one (its cases are skipped otherwise). The peak-heap cases report the heap the
// parser holds at its highest while parsing the 1 MB note, as a multiple of the note's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/note_generator.hpp"
#include "components/markdown/parse.hpp"

#ifdef TOVEL_HAVE_CMARK_GFM
#include <cmark-gfm.h>
#endif
#ifdef TOVEL_HAVE_MD4C
#include <md4c.h>
#endif

namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

// Heap accounting for the peak-heap cases: while counting is on, every allocation adds its usable
// size, every release takes it away, and the highest value seen is kept. Off for the speed cases,
// so they pay one untaken branch per allocation.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (!counting.load(std::memory_order_relaxed)) return p;
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using Inputs = std::vector<std::string>;

const Inputs& one_megabyte() {
  static const Inputs notes = [] {
    mt::Rng rng(1);
    return Inputs{mt::generate_note(rng, 1 << 20)};
  }();
  return notes;
}

const Inputs& thousand_notes() {
  static const Inputs notes = [] {
    mt::Rng rng(2);
    Inputs out;
    for (int i = 0; i < 1000; ++i) out.push_back(mt::generate_note(rng, 500 + rng.below(4000)));
    return out;
  }();
  return notes;
}

// The files listed in the corpus's MANIFEST ("<size>\t<path>" lines, then a total line).
const Inputs& corpus() {
  static const Inputs notes = [] {
    std::filesystem::path root;
    if (const char* env = std::getenv("TOVEL_MARKDOWN_CORPUS")) {
      root = env;
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
      root = std::filesystem::path(cache) / "tovel-markdown-corpus";
    } else if (const char* home = std::getenv("HOME")) {
      root = std::filesystem::path(home) / ".cache" / "tovel-markdown-corpus";
    }
    Inputs out;
    std::ifstream manifest(root / "MANIFEST");
    std::string line;
    while (std::getline(manifest, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || line.starts_with("total\t")) continue;
      std::ifstream in(root / "files" / line.substr(tab + 1), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      out.push_back(std::move(bytes).str());
    }
    return out;
  }();
  return notes;
}

std::size_t total_size(const Inputs& notes) {
  std::size_t n = 0;
  for (const auto& s : notes) n += s.size();
  return n;
}

std::size_t parse_blocks(const std::string& note) {
  const auto doc = md::parse_document(note);
  return doc.blocks.size();
}

std::size_t parse_with_inline_runs(const std::string& note) {
  const auto doc = md::parse_document(note);
  std::size_t runs = 0;
  for (const auto& b : doc.blocks) runs += md::parse_inline_runs(b.block.text).size();
  return runs;
}

template <std::size_t (*Parse)(const std::string&)>
void run_parser(benchmark::State& state, const Inputs& notes) {
  if (notes.empty()) {
    state.SkipWithError("no corpus: run scripts/markdown_corpus");
    return;
  }
  for (auto _ : state) {
    for (const auto& note : notes) benchmark::DoNotOptimize(Parse(note));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(notes)));
}

#ifdef TOVEL_HAVE_MD4C
// md4c with the extensions the document model also reads (tables, strike-through, task lists,
// autolinks, dollar math, wiki links); the callbacks only count what they see.
int md4c_block(MD_BLOCKTYPE, void*, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 0;
}
int md4c_span(MD_SPANTYPE, void*, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 0;
}
int md4c_text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 0;
}

std::size_t parse_md4c(const std::string& note) {
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_LATEXMATHSPANS | MD_FLAG_WIKILINKS;
  parser.enter_block = md4c_block;
  parser.leave_block = md4c_block;
  parser.enter_span = md4c_span;
  parser.leave_span = md4c_span;
  parser.text = md4c_text;
  std::size_t events = 0;
  md_parse(note.data(), static_cast<MD_SIZE>(note.size()), &parser, &events);
  return events;
}
#endif

#ifdef TOVEL_HAVE_CMARK_GFM
std::size_t parse_cmark_gfm(const std::string& note) {
  cmark_node* doc = cmark_parse_document(note.data(), note.size(), CMARK_OPT_DEFAULT | CMARK_OPT_SOURCEPOS);
  const bool some = cmark_node_first_child(doc) != nullptr;
  cmark_node_free(doc);
  return some ? 1 : 0;
}
#endif

#define TOVEL_PARSER_CASES(Input, inputs)                                                                  \
  void BM_Blocks_##Input(benchmark::State& s) { run_parser<parse_blocks>(s, inputs()); }                   \
  BENCHMARK(BM_Blocks_##Input)->Unit(benchmark::kMillisecond);                                             \
  void BM_InlineRuns_##Input(benchmark::State& s) { run_parser<parse_with_inline_runs>(s, inputs()); }    \
  BENCHMARK(BM_InlineRuns_##Input)->Unit(benchmark::kMillisecond);                                         \
  TOVEL_MD4C_CASE(Input, inputs)                                                                           \
  TOVEL_CMARK_CASE(Input, inputs)

#ifdef TOVEL_HAVE_MD4C
#define TOVEL_MD4C_CASE(Input, inputs)                                                \
  void BM_Md4c_##Input(benchmark::State& s) { run_parser<parse_md4c>(s, inputs()); }  \
  BENCHMARK(BM_Md4c_##Input)->Unit(benchmark::kMillisecond);
#else
#define TOVEL_MD4C_CASE(Input, inputs)
#endif
#ifdef TOVEL_HAVE_CMARK_GFM
#define TOVEL_CMARK_CASE(Input, inputs)                                                         \
  void BM_CmarkGfm_##Input(benchmark::State& s) { run_parser<parse_cmark_gfm>(s, inputs()); }   \
  BENCHMARK(BM_CmarkGfm_##Input)->Unit(benchmark::kMillisecond);
#else
#define TOVEL_CMARK_CASE(Input, inputs)
#endif

TOVEL_PARSER_CASES(OneMegabyte, one_megabyte)
TOVEL_PARSER_CASES(ThousandNotes, thousand_notes)
TOVEL_PARSER_CASES(Corpus, corpus)

// The parsers in turn on the same inputs, each iteration timing one pass of each, so that all of
// them see the same load: on a shared machine the separate cases above drift apart as the load
// changes between them. Reports each parser's best pass (thread CPU time) in MB/s and the ratios
// the targets read.
#if defined(TOVEL_HAVE_MD4C) && defined(TOVEL_HAVE_CMARK_GFM)
// The thread's CPU time: a pass that the scheduler stops halfway is not charged for the wait.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <std::size_t (*Parse)(const std::string&)>
double best_seconds(const Inputs& notes, double best) {
  const double start = thread_seconds();
  for (const auto& note : notes) benchmark::DoNotOptimize(Parse(note));
  const double s = thread_seconds() - start;
  return s < best ? s : best;
}

void run_interleaved(benchmark::State& state, const Inputs& notes) {
  if (notes.empty()) {
    state.SkipWithError("no corpus: run scripts/markdown_corpus");
    return;
  }
  double blocks = 1e9, runs = 1e9, md4c = 1e9, cmark = 1e9;
  for (auto _ : state) {
    blocks = best_seconds<parse_blocks>(notes, blocks);
    runs = best_seconds<parse_with_inline_runs>(notes, runs);
    md4c = best_seconds<parse_md4c>(notes, md4c);
    cmark = best_seconds<parse_cmark_gfm>(notes, cmark);
  }
  const double mb = static_cast<double>(total_size(notes)) / (1 << 20);
  state.counters["blocks_MBps"] = mb / blocks;
  state.counters["runs_MBps"] = mb / runs;
  state.counters["md4c_MBps"] = mb / md4c;
  state.counters["cmark_MBps"] = mb / cmark;
  state.counters["blocks_x_md4c"] = md4c / blocks;
  state.counters["runs_x_md4c"] = md4c / runs;
  state.counters["runs_x_cmark"] = cmark / runs;
}

void BM_Interleaved_OneMegabyte(benchmark::State& s) { run_interleaved(s, one_megabyte()); }
BENCHMARK(BM_Interleaved_OneMegabyte)->Unit(benchmark::kMillisecond)->Iterations(30);
void BM_Interleaved_ThousandNotes(benchmark::State& s) { run_interleaved(s, thousand_notes()); }
BENCHMARK(BM_Interleaved_ThousandNotes)->Unit(benchmark::kMillisecond)->Iterations(20);
void BM_Interleaved_Corpus(benchmark::State& s) { run_interleaved(s, corpus()); }
BENCHMARK(BM_Interleaved_Corpus)->Unit(benchmark::kMillisecond)->Iterations(40);
#endif

// The highest heap held while parsing the 1 MB note, over the note's size: the parsed document
// alone, and the document with the runs of every block kept at once (what a full render holds).
void BM_PeakHeap_Blocks(benchmark::State& state) {
  const std::string& note = one_megabyte().front();
  double ratio = 0;
  for (auto _ : state) {
    heap_now.store(0);
    heap_peak.store(0);
    counting.store(true);
    {
      auto doc = md::parse_document(note);
      benchmark::DoNotOptimize(doc.blocks.data());
    }
    counting.store(false);
    ratio = static_cast<double>(heap_peak.load()) / static_cast<double>(note.size());
  }
  state.counters["peak_heap_x_note"] = ratio;
}
BENCHMARK(BM_PeakHeap_Blocks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeakHeap_BlocksAndAllRuns(benchmark::State& state) {
  const std::string& note = one_megabyte().front();
  double ratio = 0;
  for (auto _ : state) {
    heap_now.store(0);
    heap_peak.store(0);
    counting.store(true);
    {
      auto doc = md::parse_document(note);
      std::vector<std::vector<md::InlineRun>> runs;
      runs.reserve(doc.blocks.size());
      for (const auto& b : doc.blocks) runs.push_back(md::parse_inline_runs(b.block.text));
      benchmark::DoNotOptimize(runs.data());
    }
    counting.store(false);
    ratio = static_cast<double>(heap_peak.load()) / static_cast<double>(note.size());
  }
  state.counters["peak_heap_x_note"] = ratio;
}
BENCHMARK(BM_PeakHeap_BlocksAndAllRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ContentHashOneMegabyte(benchmark::State& state) {
  const std::string& note = one_megabyte().front();
  for (auto _ : state) benchmark::DoNotOptimize(md::content_hash(note));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ContentHashOneMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
