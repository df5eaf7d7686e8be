// Recordings on disk: the writer must keep far ahead of real time on the recorder thread, playback
// and transcription read long recordings window by window, and a jump to any position must answer
// at once. Goals: writing at least 50× real time; consecutive 60 s windows at least 100× real
// time; a 1 s window at a random position of a 25 MiB recording under 20 ms; opening a file with
// 20 MiB of zeros after its pages without a quadratic tail search.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <opus/opus.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/ogg_opus/recording_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using namespace tovel::voice;

constexpr std::size_t kSecond = 48'000;

// Ten seconds of speech-like audio (partials under a syllable-rate envelope), repeated as needed.
const std::vector<std::int16_t>& speech_block() {
  static const std::vector<std::int16_t> block = [] {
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
  }();
  return block;
}

struct BenchDir {
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "tovel-voice-bench-XXXXXX").string();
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

void write_seconds(const fs::path& path, std::size_t seconds) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto writer = RecordingWriter::create(std::move(fd), ~std::uint64_t{0});
  if (!writer) throw std::runtime_error(writer.error().message());
  const auto& block = speech_block();
  for (std::size_t done = 0; done < seconds; done += 10) {
    if (!writer->write_samples(block)) throw std::runtime_error("write");
  }
  if (writer->finish().error) throw std::runtime_error("finish");
}

// About 25 MiB: 108 minutes at 32 kbit/s with the page overhead.
const fs::path& long_recording() {
  static const fs::path path = [] {
    fs::path p = bench_dir().path / "long.ogg";
    write_seconds(p, 108 * 60);
    return p;
  }();
  return path;
}

OggOpusReader open_reader(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto reader = open_ogg_opus_reader(std::move(fd));
  if (!reader || !*reader) throw std::runtime_error("open");
  return std::move(**reader);
}

void BM_WriteTenMinutes(benchmark::State& state) {
  const fs::path path = bench_dir().path / "write.ogg";
  for (auto _ : state) write_seconds(path, 600);
  // Seconds of audio per second of work: the real-time factor.
  state.counters["realtime_x"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor under the writer: libopus alone, same settings, same audio, no pages and no syncs.
void BM_EncoderFloorTenMinutes(benchmark::State& state) {
  const auto& block = speech_block();
  std::vector<float> frame(960);
  std::vector<unsigned char> out(1275);
  for (auto _ : state) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    for (std::size_t second = 0; second < 600; ++second) {
      for (std::size_t f = 0; f < 50; ++f) {
        const std::size_t base = (second % 10) * kSecond + f * 960;
        for (std::size_t i = 0; i < 960; ++i) frame[i] = static_cast<float>(block[base + i]) / 32768.0f;
        benchmark::DoNotOptimize(opus_encode_float(enc, frame.data(), 960, out.data(), 1275));
      }
    }
    opus_encoder_destroy(enc);
  }
  state.counters["realtime_x"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncoderFloorTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ConsecutiveMinuteWindows(benchmark::State& state) {
  const fs::path& path = long_recording();
  std::uint64_t seconds = 0;
  for (auto _ : state) {
    OggOpusReader reader = open_reader(path);
    // 100 minutes in windows of 60,000 ms, as transcription reads.
    for (std::uint64_t from = 0; from < 100 * 60'000; from += 60'000) {
      auto out = decode_ogg_opus_window(reader, from, 60'000);
      benchmark::DoNotOptimize(out);
    }
    seconds += 100 * 60;
  }
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsecutiveMinuteWindows)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RandomSecondWindow(benchmark::State& state) {
  const fs::path& path = long_recording();
  state.counters["file_mib"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  OggOpusReader reader = open_reader(path);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::uint64_t> position(0, reader.duration_ms() - 1'000);
  for (auto _ : state) {
    // Jumps always seek: a window never starts where the last one ended.
    auto out = decode_ogg_opus_window(reader, position(random), 1'000);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RandomSecondWindow)->Unit(benchmark::kMillisecond);

void BM_OpenWithZeroTail(benchmark::State& state) {
  static const fs::path path = [] {
    fs::path p = bench_dir().path / "zeros.ogg";
    write_seconds(p, 20 * 60);  // about 5 MiB of pages
    fs::resize_file(p, fs::file_size(p) + 20 * 1024 * 1024);
    return p;
  }();
  for (auto _ : state) {
    OggOpusReader reader = open_reader(path);
    benchmark::DoNotOptimize(reader.last_granule);
  }
}
BENCHMARK(BM_OpenWithZeroTail)->Unit(benchmark::kMillisecond);

}  // namespace
