// The transcription worker's own steps on a 100-minute recording: decoding in one-minute windows with
// the quiet scan into one list reserved for the whole recording, the speech span, the guard, spoken
// punctuation and the sidecar text. The engine call is left out: a fixed 1,500-segment transcript
// stands for its answer. Goal: at least 100× real time. The peak resident memory is reported as
// "peak_rss_mb" (the list holds the whole recording: 96,000 bytes per second).
// Live cutting: the loudness cutter with the utterance framer classifies at least 10,000 frames of
// 100 ms per second on one core (1,000× real time).
// Live decoding (opt-in: TOVEL_TEST_MODELS names a folder with an intact ggml-tiny.bin): the decode
// time of one utterance over its length ("decode_ratio") must stay under 0.5 for drafts to keep pace;
// the 2 s, 5 s and 15 s arguments are utterance lengths.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/engine/models.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "features/voice/engine/audio.hpp"
#include "features/voice/transcribe/dictation.hpp"
#include "features/voice/transcribe/live_whisper.hpp"
#include "features/voice/ogg_opus/ogg_packet_reader.hpp"
#include "features/voice/ogg_opus/ogg_page.hpp"
#include "features/voice/ogg_opus/recording_writer.hpp"
#include "features/voice/transcribe/worker_steps.hpp"
#include "features/voice/transcript/sidecar_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using namespace tovel::voice;

constexpr std::size_t kSecond = 48'000;
constexpr std::uint64_t kMinutes = 100;

struct BenchDir {
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "tovel-transcribe-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// Ten seconds of speech-like audio: partials under a syllable-rate envelope.
std::vector<std::int16_t> speech_block() {
  std::vector<std::int16_t> out(10 * kSecond);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kSecond;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    const double pitch = 120.0 * (1.0 + 0.05 * std::sin(2 * M_PI * 0.7 * t));
    double v = 0;
    for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * pitch * k * t) / k;
    out[i] = static_cast<std::int16_t>(std::lround(6000.0 * syllable * v));
  }
  return out;
}

// 100 minutes made of one encoded ten-second block repeated, one page per second as the recorder
// writes them; encoding it whole would cost minutes before the first measurement.
const fs::path& long_recording() {
  static const fs::path path = [] {
    const fs::path block = bench_dir().path / "block.ogg";
    {
      UniqueFd fd(::open(block.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      auto writer = RecordingWriter::create(std::move(fd), ~std::uint64_t{0});
      if (!writer || !writer->write_samples(speech_block()) || writer->finish().error) {
        throw std::runtime_error("block");
      }
    }
    std::vector<std::vector<std::uint8_t>> packets;
    {
      UniqueFd fd(::open(block.c_str(), O_RDONLY | O_CLOEXEC));
      OggPacketReader reader(fd.get(), 0, ~std::uint64_t{0});
      for (;;) {
        auto p = reader.next_packet();
        if (!p || !*p) break;
        packets.push_back(std::move((*p)->data));
      }
    }
    if (packets.size() < 3) throw std::runtime_error("packets");
    const fs::path out = bench_dir().path / "long.ogg";
    UniqueFd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    OggPageWriter writer(fd.get(), 11);
    if (!writer.write_packet(packets[0], 0, PacketMark::EndPage) ||
        !writer.write_packet(packets[1], 0, PacketMark::EndPage)) {
      throw std::runtime_error("headers");
    }
    const std::size_t audio = packets.size() - 2;
    const std::uint64_t total = kMinutes * 60 * 50;  // 20 ms packets
    for (std::uint64_t n = 0; n < total; ++n) {
      const PacketMark mark = n + 1 == total ? PacketMark::EndStream
                              : (n + 1) % 50 == 0 ? PacketMark::EndPage
                                                  : PacketMark::None;
      if (!writer.write_packet(packets[2 + n % audio], 312 + (n + 1) * 960, mark)) throw std::runtime_error("write");
    }
    return out;
  }();
  return path;
}

std::vector<SpeechSegment> fixed_transcript() {
  std::vector<SpeechSegment> out;
  const std::uint64_t step = kMinutes * 60'000 / 1'500;
  for (std::uint64_t i = 0; i < 1'500; ++i) {
    SpeechSegment s;
    s.text = "so this is what we said comma and then new paragraph the next idea period " + std::to_string(i);
    s.start_ms = i * step;
    s.end_ms = i * step + step - 200;
    s.no_speech_prob = 0.05f;
    s.token_prob = 0.8f;
    out.push_back(std::move(s));
  }
  return out;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WorkerStepsHundredMinutes(benchmark::State& state) {
  const fs::path& path = long_recording();
  const auto transcript = fixed_transcript();
  std::atomic<bool> cancel{false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto reader = open_ogg_opus_reader(std::move(fd));
    if (!reader || !*reader) throw std::runtime_error("open");
    auto decoded = decode_recording(**reader, (*reader)->duration_ms(), cancel, true);
    if (!decoded || !decoded->complete) throw std::runtime_error("decode");
    const auto span = speech_span(decoded->scan);
    if (!span) throw std::runtime_error("no speech");
    std::vector<std::int16_t> sent = take_span(std::move(decoded->samples), span->start, span->end);
    benchmark::DoNotOptimize(sent.data());
    auto segments = shape_segments(transcript, span->start / 48, false, decoded->scan.quiet, "en", true);
    SidecarHeader header;
    header.engine = "whisper.cpp";
    header.model = "small-q5_1";
    const std::string text = build_sidecar_text(header, segments);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(kMinutes * 60 * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["sidecar_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_WorkerStepsHundredMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoudnessCuttingTenMinutes(benchmark::State& state) {
  const auto block = speech_block();  // ten seconds, pushed in 100 ms blocks as the recorder sends them
  std::uint64_t frames = 0;
  for (auto _ : state) {
    UtteranceFramer framer(std::make_unique<LoudnessCutter>());
    for (int rep = 0; rep < 60; ++rep) {
      for (std::size_t at = 0; at < block.size(); at += kLiveFrameSamples) {
        auto cut = framer.push(std::span(block).subspan(at, kLiveFrameSamples));
        benchmark::DoNotOptimize(cut);
      }
    }
    frames += 60 * block.size() / kLiveFrameSamples;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoudnessCuttingTenMinutes)->Unit(benchmark::kMillisecond);

void BM_LiveDecodeTiny(benchmark::State& state) {
  const char* folder = std::getenv("TOVEL_TEST_MODELS");
  if (!folder) {
    state.SkipWithError("TOVEL_TEST_MODELS is not set");
    return;
  }
  auto store = ModelStore::create(default_model_catalog(), folder);
  const ModelCatalogEntry* row = find_speech_model(store->catalog(), "tiny");
  if (!row || !store->is_model_intact(*row)) {
    state.SkipWithError("the model is not in TOVEL_TEST_MODELS");
    return;
  }
  route_whisper_log();
  WhisperEngine engine(store, machine_thread_count());
  auto decoder = open_whisper_live_decoder(engine, "en", "tiny", {});
  if (!decoder) {
    state.SkipWithError(decoder.error().message().c_str());
    return;
  }
  const std::size_t seconds = static_cast<std::size_t>(state.range(0));
  const auto block = speech_block();
  std::vector<std::int16_t> utterance;
  while (utterance.size() < seconds * 48'000) utterance.insert(utterance.end(), block.begin(), block.end());
  utterance.resize(seconds * 48'000);
  const std::vector<float> samples = pad_for_whisper(decimate_samples(utterance));
  double spent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize((*decoder)->decode(samples, 0));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["decode_ratio"] = spent / static_cast<double>(state.iterations()) / static_cast<double>(seconds);
}
BENCHMARK(BM_LiveDecodeTiny)->Arg(2)->Arg(5)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
