// Rendering the filing entry of a clip whose Markdown body is 65,536 bytes: over 400 blocks (the
// body is capped at 400); with the argument 1 its first line survives under the lead in no form, so that
// all three verification passes run and the body is left out. Goal: under 25 ms on the CI machine.

#include <benchmark/benchmark.h>

#include <string>

#include "features/capture/entry.hpp"

namespace {

using namespace tovel::capture;

std::string body_text(bool with_breaker) {
  // A lone "|" as the first child turns the lead into a table with it, in every form.
  std::string body = with_breaker ? "|\n\n" : "";
  int i = 0;
  while (body.size() < 65'536) {
    switch (i % 4) {
      case 0: body += "A paragraph of clipped text number " + std::to_string(i) + " with [a link](https://x.org/p" + std::to_string(i) + ")\n\n"; break;
      case 1: body += "- a bullet " + std::to_string(i) + "\n  - [ ] a task under it\n"; break;
      case 2: body += "## Heading " + std::to_string(i) + "\n\n"; break;
      default: body += "> quoted words " + std::to_string(i) + " and more quoted words\n\n"; break;
    }
    ++i;
  }
  body.resize(65'536, ' ');
  return body;
}

CaptureRecord clip(bool with_breaker) {
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  r.url = "https://example.org/article";
  r.title = "An article";
  r.body = body_text(with_breaker);
  r.body_format = BodyFormat::Markdown;
  return r;
}

void BM_RenderCaptureEntry(benchmark::State& state) {
  const CaptureRecord record = clip(state.range(0) != 0);
  for (auto _ : state) {
    auto entry = render_capture_entry(record, NoteStyle{}, {});
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_RenderCaptureEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
