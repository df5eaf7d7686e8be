/*
 * Prepares recorded sound for whisper.cpp and maps its results back onto the whole clip. Samples
 * are averaged down to a lower rate, long clips are split at quiet points, and short pieces are
 * padded. The ranges from plan_chunks are also what chunk_progress weighs its percentages by, so
 * both must work from the same list. The functions share no state.
 */
#include "features/voice/engine/audio.hpp"

#include <algorithm>
#include <limits>

namespace tovel::voice {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Sums squares without dividing, which is enough to compare windows of equal size. The caller must
// make sure that kCutWindow samples exist from `start`.
double window_energy(std::span<const float> samples, std::size_t start) {
  double sum = 0.0;
  for (std::size_t i = start; i < start + kCutWindow; ++i) {
    const double v = samples[i];
    sum += v * v;
  }
  return sum;
}

}  // namespace

std::vector<float> decimate_samples(std::span<const std::int16_t> samples, std::size_t factor) {
  if (factor == 0) factor = 1;
  std::vector<float> out;
  // Rounds up to count a short last group: 7 samples with factor 3 give (7 + 2) / 3 = 3 values.
  out.reserve((samples.size() + factor - 1) / factor);
  for (std::size_t i = 0; i < samples.size(); i += factor) {
    const std::size_t n = std::min(factor, samples.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += static_cast<float>(samples[i + k]);
    out.push_back(sum / (static_cast<float>(n) * 32768.0f));
  }
  return out;
}

std::vector<float> pad_for_whisper(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  if (out.size() < kMinWhisperSamples) out.resize(kMinWhisperSamples, 0.0f);
  return out;
}

std::vector<SampleRange> plan_chunks(std::span<const float> samples) {
  const std::size_t n = samples.size();
  std::vector<SampleRange> chunks;
  if (n == 0) return chunks;
  std::size_t s = 0;
  // With more than 4,800,000 samples left, the last window, ending at s + 4,320,000 + 300 * 1,600,
  // still lies inside the input.
  while (n - s > kMaxChunkSamples) {
    std::size_t best = s + kCutSearchStart;
    double best_energy = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < kCutWindows; ++k) {
      const std::size_t start = s + kCutSearchStart + k * kCutWindow;
      const double energy = window_energy(samples, start);
      if (energy < best_energy) {  // strict: the earliest window wins a tie
        best_energy = energy;
        best = start;
      }
    }
    // The cut falls between 4,320,800 and 4,799,200 samples after `s`, so each round moves forward
    // and leaves a remainder that is never empty.
    const std::size_t cut = best + kCutWindow / 2;
    chunks.push_back({s, cut});
    s = cut;
  }
  chunks.push_back({s, n});
  return chunks;
}

// Pieces count by length: with lengths 300 and 100, index 1 at 50 percent gives (300 + 50) * 100 /
// 400 = 87, rounded down.
std::uint32_t chunk_progress(std::span<const SampleRange> chunks, std::size_t index, std::int32_t percent) {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.length();
  if (total == 0) return 0;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < std::min(index, chunks.size()); ++i) done += chunks[i].length();
  if (index < chunks.size()) {
    const auto p = static_cast<std::uint64_t>(std::clamp(percent, 0, 100));
    done += p * chunks[index].length() / 100;
  }
  return static_cast<std::uint32_t>(done * 100 / total);
}

bool is_long_clip_samples(std::uint64_t samples_48k) {
  const std::uint64_t at_16k = samples_48k / 3 + (samples_48k % 3 != 0 ? 1 : 0);  // ceil without overflow
  return at_16k > kLongClipSamples16k;
}

SpeechSegment segment_from_times(std::uint64_t offset_ms, std::string_view text, std::int64_t t0, std::int64_t t1) {
  SpeechSegment seg;
  seg.text = std::string(trim(text));
  // Negative times are raised to 0 before the cast, which would otherwise wrap to a huge value.
  // Offset 300,000 with t0 = 150 gives 301,500 ms.
  seg.start_ms = offset_ms + static_cast<std::uint64_t>(std::max<std::int64_t>(t0, 0)) * 10;
  seg.end_ms = offset_ms + static_cast<std::uint64_t>(std::max<std::int64_t>(t1, 0)) * 10;
  return seg;
}

}  // namespace tovel::voice
