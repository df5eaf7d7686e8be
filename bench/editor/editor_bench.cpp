// Splicing and synthesis on a large note: one edit spliced and rendered, the block diff of a
// one-block change and of a scattered change, and a whole synthesis round.
#include <benchmark/benchmark.h>

#include "components/editor/synth.hpp"
#include "components/markdown/note_generator.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"

namespace ed = tovel::editor;
namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

// A generated note of about 5,000 blocks.
const std::string& large_note() {
  // Built on the first call and shared by the benchmarks below, so the slow generation is paid
  // once and they all work on the same text.
  static const std::string text = [] {
    mt::Rng rng(2024);
    // The whole text is parsed again after each addition, and the loop ends at the first count of
    // 5,000 or more. The note can therefore be somewhat larger; the `blocks` counter gives the
    // real number.
    std::string t;
    while (md::parse_document(t).blocks.size() < 5000) t += mt::generate_note(rng, 20000);
    return t;
  }();
  return text;
}

void BM_SpliceAndRender(benchmark::State& state) {
  const md::Document doc = md::parse_document(large_note());
  md::Block b;
  b.kind = md::BlockKind::Bullet;
  b.text = "inserted";
  // With at least 5,000 blocks the middle is 2,500 or higher, so both `mid` and `mid + 3` lie well
  // inside the document.
  const std::size_t mid = doc.blocks.size() / 2;
  for (auto _ : state) {
    // Each iteration edits a fresh copy, so inserted blocks don't pile up from one to the next.
    // The cost of the copy is part of the measured time.
    md::Document d = doc;
    auto r = md::splice_blocks(d, {md::SpliceEdit::insert(mid, b), md::SpliceEdit::replace_text(mid + 3, "changed")});
    benchmark::DoNotOptimize(r);
    md::separate_tables(d);
    benchmark::DoNotOptimize(md::render_document(d));
  }
  state.counters["blocks"] = static_cast<double>(doc.blocks.size());
}
BENCHMARK(BM_SpliceAndRender)->Unit(benchmark::kMillisecond);

void BM_BlockDiffOneChange(benchmark::State& state) {
  const ed::EditorDoc doc = ed::load_editor_doc(large_note());
  const auto old = ed::editor_blocks_from_parsed(doc.document.blocks);
  auto edited = doc.blocks;
  // A change in the middle leaves long unchanged runs before and after it. The number of blocks
  // stays the same.
  edited[edited.size() / 2].text += " changed";
  for (auto _ : state) benchmark::DoNotOptimize(ed::diff_block_lists(old, 0, old.size(), edited, 0, edited.size()));
}
BENCHMARK(BM_BlockDiffOneChange)->Unit(benchmark::kMillisecond);

void BM_BlockDiffScattered(benchmark::State& state) {
  const ed::EditorDoc doc = ed::load_editor_doc(large_note());
  const auto old = ed::editor_blocks_from_parsed(doc.document.blocks);
  auto edited = doc.blocks;
  // Starts at block 0, so the lists differ from the very first block. For 5,000 blocks this
  // changes 0, 50, up to 4,950: 100 in all.
  for (std::size_t k = 0; k < edited.size(); k += 50) edited[k].text += " changed";
  for (auto _ : state) benchmark::DoNotOptimize(ed::diff_block_lists(old, 0, old.size(), edited, 0, edited.size()));
}
BENCHMARK(BM_BlockDiffScattered)->Unit(benchmark::kMillisecond);

void BM_SynthesizeOneChange(benchmark::State& state) {
  ed::EditorDoc doc = ed::load_editor_doc(large_note());
  // Only the editor's blocks are changed; `doc.document` stays as loaded. Loading and editing
  // happen before the loop and are not timed.
  doc.blocks[doc.blocks.size() / 2].text += " changed";
  for (auto _ : state) benchmark::DoNotOptimize(ed::synthesize_blocks(doc));
}
BENCHMARK(BM_SynthesizeOneChange)->Unit(benchmark::kMillisecond);

}  // namespace
