// The quiet windows of a recording: 100 ms windows (4,800 samples at 48 kHz) from its start, each
// quiet when its RMS is below 32.768 (−60 dB of full scale). The non-speech guard reads the flags and
// the worker trims the speech span with them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovel::voice {

inline constexpr std::size_t kQuietWindowSamples = 4'800;
inline constexpr double kQuietRms = 32.768;

struct QuietScanResult {
  std::vector<bool> quiet;
  std::uint64_t total = 0;  // samples pushed
};

class QuietWindowScan {
 public:
  void push(std::span<const std::int16_t> samples);
  // Judges the last partial window over its own length.
  QuietScanResult finish();

 private:
  void close_window();
  std::vector<bool> quiet_;
  double sum_squares_ = 0;
  std::size_t in_window_ = 0;
  std::uint64_t total_ = 0;
};

// The speech span in 48 kHz sample positions: from the first loud window to the end of the last one
// (cut to `total`); nothing when every window is quiet.
struct SpeechSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::optional<SpeechSpan> speech_span(const QuietScanResult& scan);

}  // namespace tovel::voice
