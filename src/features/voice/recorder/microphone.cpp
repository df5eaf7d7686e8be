/*
 * Picks how to capture from the ranges a device reports, and turns microphone errors into message
 * text or an AppError. A usable mono range that holds 48 kHz wins at once; otherwise the ranges
 * are ordered by a tuple, the smallest is taken, and only then is it checked for whether its
 * samples can be used.
 */
#include "features/voice/recorder/microphone.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovel::voice {

std::string MicrophoneError::message() const {
  if (kind == Kind::NoDevice) return "no microphone is available";
  return "the microphone could not be opened: " + text;
}

AppError MicrophoneError::to_app_error() const {
  if (kind == Kind::NoDevice) return AppError::no_capture_device("no microphone is available");
  return AppError::capture_failed("the microphone could not be opened: " + text);
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::Other: break;
  }
  return "other";
}

namespace {

bool accepted(SampleFormat f) { return f != SampleFormat::Other; }

bool holds(const ConfigRange& r, std::uint32_t rate) { return r.min_rate <= rate && rate <= r.max_rate; }

// Smaller is better: an accepted format, then the format's own rank, then fewer channels (never 0),
// then a range that holds 48 kHz.
auto rank(const ConfigRange& r) {
  // The tuple compares from the left, so format outweighs channel count: stereo I16 beats a mono
  // F32 range that stops at 44.1 kHz.
  const int format_rank = r.format == SampleFormat::I16 ? 0 : r.format == SampleFormat::F32 ? 1
                          : r.format == SampleFormat::U16 ? 2 : 3;
  return std::tuple(accepted(r.format) ? 0 : 1, r.channels == 0 ? 1 : 0, format_rank,
                    static_cast<int>(r.channels), holds(r, 48'000) ? 0 : 1);
}

}  // namespace

std::variant<CaptureConfig, MicrophoneError> choose_capture_config(std::span<const ConfigRange> ranges) {
  for (const ConfigRange& r : ranges) {
    if (r.channels == 1 && accepted(r.format) && holds(r, 48'000)) return CaptureConfig{1, 48'000, r.format};
  }
  // Must come before the search, whose result is dereferenced and would be the end iterator here.
  if (ranges.empty()) return MicrophoneError::open("No supported configuration");
  const ConfigRange& best =
      *std::min_element(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return rank(a) < rank(b); });
  const std::uint32_t rate = holds(best, 48'000) ? 48'000 : holds(best, 44'100) ? 44'100 : best.max_rate;
  // Accepted formats and non-zero channels sort first, so an unusable best range means that no
  // range is usable.
  if (!accepted(best.format) || best.channels == 0) {
    const std::string name = best.format_name.empty() ? std::string(sample_format_name(best.format)) : best.format_name;
    return MicrophoneError::open(fmt::format("unsupported input {} × {}", best.channels, name));
  }
  return CaptureConfig{best.channels, rate, best.format};
}

}  // namespace tovel::voice
