/*
 * Sorts a stream of samples into loud and quiet windows, then finds the stretch from the first
 * loud window to the last. The stream may be split anywhere between push calls, because the sums
 * carry over; finish closes the remainder and leaves the scan empty for reuse.
 */
#include "features/voice/transcribe/quiet_scan.hpp"

#include <algorithm>
#include <cmath>

namespace tovel::voice {

void QuietWindowScan::close_window() {
  const double rms = std::sqrt(sum_squares_ / static_cast<double>(in_window_));
  quiet_.push_back(rms < kQuietRms);
  sum_squares_ = 0;
  in_window_ = 0;
}

void QuietWindowScan::push(std::span<const std::int16_t> samples) {
  total_ += samples.size();
  for (const std::int16_t s : samples) {
    const double v = s;
    sum_squares_ += v * v;
    if (++in_window_ == kQuietWindowSamples) close_window();
  }
}

QuietScanResult QuietWindowScan::finish() {
  if (in_window_ > 0) close_window();
  QuietScanResult out{std::move(quiet_), total_};
  quiet_.clear();
  total_ = 0;
  return out;
}

std::optional<SpeechSpan> speech_span(const QuietScanResult& scan) {
  const auto first = std::find(scan.quiet.begin(), scan.quiet.end(), false);
  if (first == scan.quiet.end()) return std::nullopt;
  const auto last = std::find(scan.quiet.rbegin(), scan.quiet.rend(), false);
  const auto first_index = static_cast<std::uint64_t>(first - scan.quiet.begin());
  const auto last_index = static_cast<std::uint64_t>(scan.quiet.rend() - last - 1);
  // With a total of 10,000 and only window 2 loud, the span is 9,600 to 10,000, as 14,400 lies
  // past the end.
  return SpeechSpan{first_index * kQuietWindowSamples,
                    std::min<std::uint64_t>(scan.total, (last_index + 1) * kQuietWindowSamples)};
}

}  // namespace tovel::voice
