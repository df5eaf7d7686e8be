// Document writing: a 10,000-block note of every construct with 300 highlighted code blocks and 300
// typeset formulas, and a note carrying 40 MiB of base64 images. Peak memory is reported as the
// process's maximum resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "export_fixtures.hpp"
#include "features/export/document.hpp"

namespace {

using namespace tovel::exports;
using namespace tovel::exports::fixtures;

// Builds a list of blocks, points an `ExportModel` at it and times only `write_export_document`.
// Rendered pieces travel apart from the blocks: a block carries an artifact id, and the answers
// map holds the result under that id. The size of the last document written feeds the counters.
// The array names six values, so if `kCapabilityCount` grew, the added capabilities would be false
// here without a compile error.
const std::array<bool, kCapabilityCount> kAll{true, true, true, true, true, true};

// Linux gives `ru_maxrss` in KiB, hence the division. It is a high-water mark that doesn't fall,
// so it also covers benchmarks run earlier in the process.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The model keeps the address of `blocks`, so the caller's vector must outlive it. The fixed hash
// and time keep these inputs the same from run to run.
ExportModel model_of(const std::vector<ExportBlock>& blocks) {
  ExportModel m;
  m.rel_path = "bench.md";
  m.title = "bench";
  m.content_hash = std::string(64, 'a');
  m.exported_at = "2025-03-14T09:26:53+00:00";
  m.blocks = &blocks;
  return m;
}

void BM_TenThousandBlocks(benchmark::State& state) {
  std::vector<ExportBlock> blocks;
  ArtifactAnswers answers;
  ArtifactId next = 0;
  std::size_t codes = 0;
  std::size_t formulas = 0;
  std::size_t count = 0;
  while (count < 10'000) {
    for (auto& b : rich_blocks(tiny_png())) {
      // Children count too: a block with three of them adds 4. This has to be read before the
      // block is moved away below. Whole batches are added, so the total can pass 10,000.
      count += 1 + b.children.size();
      if (b.construct.tag == ConstructTag::Code) {
        // Code, formulas and diagrams draw on one counter, so an id is never shared between kinds.
        b.construct.artifact = next++;
        // The old value is compared, so counts 0 to 299 get an answer. Later code blocks keep an
        // id that has no entry in the map.
        if (codes++ < 300) {
          answers[b.construct.artifact] = ArtifactAnswer::of(
              RenderedArtifact::highlight(R"(<pre><code><span class="k">let</span> x = 1;</code></pre>)"));
        }
      } else if (b.construct.tag == ConstructTag::Math) {
        b.construct.artifact = next++;
        if (formulas++ < 300) {
          answers[b.construct.artifact] = ArtifactAnswer::of(RenderedArtifact::math(R"(<span class="katex">e</span>)"));
        }
      } else if (b.construct.tag == ConstructTag::Mermaid) {
        // Diagrams get an id but no answer.
        b.construct.artifact = next++;
      }
      blocks.push_back(std::move(b));
    }
  }
  const ExportModel model = model_of(blocks);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = write_export_document(model, answers, std::nullopt, kAll);
    bytes = doc->html.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["blocks"] = static_cast<double>(count);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TenThousandBlocks)->Unit(benchmark::kMillisecond);

void BM_FortyMebibytesOfImages(benchmark::State& state) {
  // 30 images of 1 MiB: 40 MiB of base64.
  std::vector<ExportBlock> blocks;
  for (int i = 0; i < 30; ++i) {
    ExportBlock img = block(ConstructTag::Image);
    img.construct.target = "img" + std::to_string(i) + ".png";
    std::string bytes(1 << 20, '\0');
    // Adding `i` shifts the pattern so the images differ. In image 0, byte 9 is 279 & 255 = 23.
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + i) & 0xff);
    img.construct.asset = ExportAsset::loaded("image/png", std::move(bytes));
    blocks.push_back(std::move(img));
  }
  const ExportModel model = model_of(blocks);
  std::size_t size = 0;
  for (auto _ : state) {
    // The answers are empty because images carry their bytes in the block itself.
    auto doc = write_export_document(model, {}, std::nullopt, kAll);
    size = doc->html.size();
    benchmark::DoNotOptimize(doc);
  }
  // Throughput counts the HTML written, not the image bytes read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["doc_mib"] = static_cast<double>(size) / (1 << 20);
  // The whole process: the 30 MiB of image bytes read for the note are part of it.
  state.counters["input_mib"] = 30;
  state.counters["peak_rss_mib"] = peak_mib();
}
BENCHMARK(BM_FortyMebibytesOfImages)->Unit(benchmark::kMillisecond);

}  // namespace
