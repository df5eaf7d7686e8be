// The capture callbacks convert whatever the device delivers to 48 kHz mono on the capture thread.
// Goal: at least 200× real time on one core, for a 44.1 kHz stereo 16-bit device and a 48 kHz mono
// float device. The counter "realtime" is seconds of audio converted per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "features/voice/recorder/sample_converter.hpp"

namespace {

using tovel::voice::SampleConverter;

constexpr std::size_t kSeconds = 10;
constexpr std::size_t kPeriod = 1024;  // frames per callback, as a device period

template <class T>
std::vector<T> tone(std::size_t rate, std::size_t channels) {
  std::vector<T> out(kSeconds * rate * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i / channels) / static_cast<double>(rate);
    const double v = 0.6 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 1330.0 * t + i % channels);
    if constexpr (std::is_same_v<T, float>) {
      out[i] = static_cast<float>(v);
    } else {
      out[i] = static_cast<T>(std::lround(v * 32767));
    }
  }
  return out;
}

template <class T>
void convert(benchmark::State& state, std::size_t rate, std::size_t channels) {
  const auto input = tone<T>(rate, channels);
  const std::size_t step = kPeriod * channels;
  for (auto _ : state) {
    SampleConverter conv(channels, rate);
    std::size_t produced = 0;
    for (std::size_t pos = 0; pos < input.size(); pos += step) {
      const std::size_t n = std::min(step, input.size() - pos);
      produced += conv.push(std::span<const T>(input.data() + pos, n)).size();
    }
    benchmark::DoNotOptimize(produced);
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_Convert44100StereoI16(benchmark::State& state) { convert<std::int16_t>(state, 44'100, 2); }
void BM_Convert48000MonoF32(benchmark::State& state) { convert<float>(state, 48'000, 1); }

BENCHMARK(BM_Convert44100StereoI16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert48000MonoF32)->Unit(benchmark::kMillisecond);

}  // namespace
