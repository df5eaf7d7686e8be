// The engine's own audio work before whisper.cpp runs: turning 100 minutes of 48 kHz audio into 16 kHz
// and planning its pieces must stay far below the audio's duration (goal: at least 1,000 times faster
// than real time). The "real_time_factor" counter is elapsed time over audio time.
//
// With TOVEL_TEST_MODELS naming a folder that holds intact ggml-tiny.bin (and, optionally,
// ggml-small-q5_1.bin), BM_TranscribeClip measures whole transcriptions of 30 s at the engine's thread
// count (goal for tiny: a real-time factor of at most 0.1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "features/voice/engine/audio.hpp"
#include "features/voice/engine/models.hpp"
#include "features/voice/engine/whisper_engine.hpp"

namespace {

using namespace tovel::voice;

constexpr double kAudioSeconds = 100.0 * 60.0;
constexpr std::size_t kSamples48k = static_cast<std::size_t>(kAudioSeconds) * 48'000;

const std::vector<std::int16_t>& speechlike() {
  static const std::vector<std::int16_t> audio = [] {
    std::vector<std::int16_t> out(kSamples48k);
    std::uint32_t x = 7;
    for (std::size_t i = 0; i < out.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      // Loud and quiet stretches of a few seconds, so the cut search has something to find.
      const int amplitude = ((i / 96'000) % 3 == 0) ? 200 : 8'000;
      out[i] = static_cast<std::int16_t>(static_cast<int>((x >> 16) % (2 * amplitude)) - amplitude);
    }
    return out;
  }();
  return audio;
}

void BM_DecimateAndPlan100Minutes(benchmark::State& state) {
  const auto& audio = speechlike();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto decimated = decimate_samples(audio, 3);
    auto chunks = plan_chunks(decimated);
    benchmark::DoNotOptimize(chunks.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["real_time_factor"] = seconds / static_cast<double>(state.iterations()) / kAudioSeconds;
}
BENCHMARK(BM_DecimateAndPlan100Minutes)->Unit(benchmark::kMillisecond);

class NoSink final : public TranscriptionSink {
 public:
  void report_progress(std::uint32_t, std::uint32_t) override {}
  bool is_cancelled() override { return false; }
  void report_segments(std::vector<SpeechSegment>) override {}
};

void transcribe_model(benchmark::State& state, const char* id) {
  const char* folder = std::getenv("TOVEL_TEST_MODELS");
  if (!folder) {
    state.SkipWithError("TOVEL_TEST_MODELS is not set");
    return;
  }
  auto store = ModelStore::create(default_model_catalog(), folder);
  const ModelCatalogEntry* row = find_speech_model(store->catalog(), id);
  if (!row || !store->is_model_intact(*row)) {
    state.SkipWithError("the model is not in TOVEL_TEST_MODELS");
    return;
  }
  route_whisper_log();
  WhisperEngine engine(store, machine_thread_count());
  TranscriptionRequest request;
  request.samples.assign(speechlike().begin(), speechlike().begin() + 30 * 48'000);
  request.language = "en";
  request.model = id;
  NoSink sink;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.transcribe(request, sink));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["real_time_factor"] = seconds / static_cast<double>(state.iterations()) / 30.0;
  state.counters["threads"] = engine.thread_count();
}

void BM_TranscribeClipTiny(benchmark::State& state) { transcribe_model(state, "tiny"); }
void BM_TranscribeClipSmallQ51(benchmark::State& state) { transcribe_model(state, "small-q5_1"); }
BENCHMARK(BM_TranscribeClipTiny)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscribeClipSmallQ51)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
