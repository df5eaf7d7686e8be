// Live drafts reshape the whole transcript at every utterance, so spoken punctuation with its final
// cleaning, and the cleaning alone, must stay well inside a frame. Goal: a 100-minute transcript
// (1,500 segments of four seconds) under 20 ms for each; the non-speech guard and writing and reading
// the sidecar of that transcript are measured beside them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "features/voice/transcript/clean.hpp"
#include "features/voice/transcript/guard.hpp"
#include "features/voice/transcript/sidecar_text.hpp"
#include "features/voice/transcript/spoken_punctuation.hpp"

namespace {

using namespace tovel::voice;

constexpr std::size_t kSegments = 1'500;
constexpr std::uint64_t kSegmentMs = 4'000;

// Dictated English of about twelve words a segment, with spoken marks, breaks and numbers mixed in.
const std::vector<TranscriptSegment>& transcript() {
  static const std::vector<TranscriptSegment> segments = [] {
    const char* lines[] = {
        " so the first thing comma we looked at the budget for the next quarter period.",
        " then we talked about 3 comma 5 percent growth and what it means new line",
        " Maria asked whether the [[Roadmap]] still holds question mark nobody knew",
        " we agreed to meet again on Tuesday full stop the notes go to the team",
        " new paragraph action items are listed below semicolon owners are named ^abc",
        " a period of time passed before anyone answered and then we moved on",
    };
    std::vector<TranscriptSegment> out;
    for (std::size_t i = 0; i < kSegments; ++i) {
      out.push_back(TranscriptSegment{lines[i % std::size(lines)], 0.05f, 0.9f, i * kSegmentMs,
                                      (i + 1) * kSegmentMs, false});
    }
    return out;
  }();
  return segments;
}

void SpokenPunctuation(benchmark::State& state) {
  for (auto _ : state) {
    auto out = apply_spoken_punctuation(transcript(), "en", true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(SpokenPunctuation)->Unit(benchmark::kMillisecond);

void Cleaning(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t kept = 0;
    for (const TranscriptSegment& s : transcript()) kept += clean_segment(s).has_value();
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(Cleaning)->Unit(benchmark::kMillisecond);

void NonSpeechGuard(benchmark::State& state) {
  const std::vector<bool> quiet(kSegments * kSegmentMs / kQuietWindowMs, false);
  for (auto _ : state) {
    auto out = keep_speech_segments(transcript(), quiet);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(NonSpeechGuard)->Unit(benchmark::kMillisecond);

void SidecarRoundTrip(benchmark::State& state) {
  const SidecarHeader header{"whisper.cpp", "base", std::string(64, 'a'), "en", "linux", true, false};
  for (auto _ : state) {
    const std::string text = build_sidecar_text(header, transcript());
    auto back = parse_sidecar_text(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(SidecarRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
