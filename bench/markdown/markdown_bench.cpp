// Parsing speed of the document parser on one 1 MB note and on 1,000 generated notes, with the
// inline runs of every block, beside cmark-gfm on the same text when it is installed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/note_generator.hpp"
#include "components/markdown/parse.hpp"

#ifdef TOVEL_HAVE_CMARK_GFM
#include <cmark-gfm.h>
#endif

namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

const std::string& big_note() {
  static const std::string note = [] {
    mt::Rng rng(1);
    return mt::generate_note(rng, 1 << 20);
  }();
  return note;
}

const std::vector<std::string>& many_notes() {
  static const std::vector<std::string> notes = [] {
    mt::Rng rng(2);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(mt::generate_note(rng, 500 + rng.below(4000)));
    return out;
  }();
  return notes;
}

std::size_t total_size(const std::vector<std::string>& notes) {
  std::size_t n = 0;
  for (const auto& s : notes) n += s.size();
  return n;
}

void BM_ParseOneMegabyte(benchmark::State& state) {
  const auto& note = big_note();
  for (auto _ : state) {
    auto doc = md::parse_document(note);
    benchmark::DoNotOptimize(doc.blocks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ParseOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_ParseOneMegabyteWithInlineRuns(benchmark::State& state) {
  const auto& note = big_note();
  for (auto _ : state) {
    auto doc = md::parse_document(note);
    std::size_t runs = 0;
    for (const auto& b : doc.blocks) runs += md::parse_inline_runs(b.block.text).size();
    benchmark::DoNotOptimize(runs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ParseOneMegabyteWithInlineRuns)->Unit(benchmark::kMillisecond);

void BM_ParseThousandNotes(benchmark::State& state) {
  const auto& notes = many_notes();
  for (auto _ : state) {
    for (const auto& note : notes) {
      auto doc = md::parse_document(note);
      benchmark::DoNotOptimize(doc.blocks.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(notes)));
}
BENCHMARK(BM_ParseThousandNotes)->Unit(benchmark::kMillisecond);

void BM_ContentHashOneMegabyte(benchmark::State& state) {
  const auto& note = big_note();
  for (auto _ : state) benchmark::DoNotOptimize(md::content_hash(note));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ContentHashOneMegabyte)->Unit(benchmark::kMillisecond);

#ifdef TOVEL_HAVE_CMARK_GFM
void BM_CmarkGfmOneMegabyte(benchmark::State& state) {
  const auto& note = big_note();
  for (auto _ : state) {
    cmark_node* doc = cmark_parse_document(note.data(), note.size(), CMARK_OPT_DEFAULT | CMARK_OPT_SOURCEPOS);
    benchmark::DoNotOptimize(doc);
    cmark_node_free(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_CmarkGfmOneMegabyte)->Unit(benchmark::kMillisecond);

void BM_CmarkGfmThousandNotes(benchmark::State& state) {
  const auto& notes = many_notes();
  for (auto _ : state) {
    for (const auto& note : notes) {
      cmark_node* doc = cmark_parse_document(note.data(), note.size(), CMARK_OPT_DEFAULT | CMARK_OPT_SOURCEPOS);
      benchmark::DoNotOptimize(doc);
      cmark_node_free(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_size(notes)));
}
BENCHMARK(BM_CmarkGfmThousandNotes)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
