// The pure audio steps of file transcription: 48 kHz to 16 kHz, padding short pieces, cutting long
// clips at their quietest point, and turning a piece's progress into progress of the whole clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "features/voice/engine/segment.hpp"

namespace tovel::voice {

inline constexpr std::size_t kWhisperRate = 16'000;
// 300 s at 16 kHz: the longest piece decoded at once.
inline constexpr std::size_t kMaxChunkSamples = 4'800'000;
// The quiet point is searched in the last 30 s of a piece, in 100 ms windows.
inline constexpr std::size_t kCutSearchStart = 4'320'000;
inline constexpr std::size_t kCutWindow = 1'600;
inline constexpr std::size_t kCutWindows = 300;
// whisper.cpp refuses less than about a second; shorter pieces are padded to 1.1 s.
inline constexpr std::size_t kMinWhisperSamples = 17'600;
// 30 s at 16 kHz.
inline constexpr std::uint64_t kLongClipSamples16k = 480'000;

struct SampleRange {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::size_t length() const { return end - start; }
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// Groups of `factor` samples averaged into one float in [-1, 1); a short last group is averaged over
// its own size. n samples give ceil(n / factor).
std::vector<float> decimate_samples(std::span<const std::int16_t> samples, std::size_t factor = 3);

// A copy, with zeros appended up to kMinWhisperSamples.
std::vector<float> pad_for_whisper(std::span<const float> samples);

// Ranges covering [0, samples.size()) in order: one piece up to 300 s, else pieces cut in the middle
// of the quietest 100 ms window of their last 30 s (the earliest on ties). Empty input gives none.
std::vector<SampleRange> plan_chunks(std::span<const float> samples);

// The percentage of the whole clip done when chunk `index` is `percent` done (0 for an empty clip).
std::uint32_t chunk_progress(std::span<const SampleRange> chunks, std::size_t index, std::int32_t percent);

// Whether a 48 kHz clip is longer than 30 s once at 16 kHz.
bool is_long_clip_samples(std::uint64_t samples_48k);

// A segment from whisper.cpp's times (units of 10 ms, negative taken as 0), counted from the chunk's
// offset; the text trimmed.
SpeechSegment segment_from_times(std::uint64_t offset_ms, std::string_view text, std::int64_t t0, std::int64_t t1);

}  // namespace tovel::voice
