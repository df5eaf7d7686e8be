// The worker's own steps between the file and the engine and after it: decoding with the quiet scan,
// the reason an error gives, the engine's segments in transcript form, progress steps, and the
// filtering and shaping of the engine's segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "features/voice/engine/segment.hpp"
#include "features/voice/transcribe/quiet_scan.hpp"
#include "features/voice/transcript/segment.hpp"
#include "kernel/error/error.hpp"
#include "kernel/error/voice_reason.hpp"

namespace tovel::voice {

struct OggOpusReader;

// 109 minutes and 13.6 s: a longer recording is not transcribed.
inline constexpr std::uint64_t kLongestRecordingMs = 6'553'600;
inline constexpr std::uint32_t kTooLongMinutes = 109;
inline constexpr std::uint32_t kDecodeWindowMs = 60'000;

// A missing file (I/O not found) is RecordingNotHere; anything else is HostError with a copy.
VoiceReasonSpec reason_from_error(const AppError& error);

// The one place the engine's segment becomes a transcript segment.
TranscriptSegment to_transcript_segment(SpeechSegment segment);

// The percent done, rounded down to a multiple of 5 (0 for an empty total).
std::uint32_t progress_step(std::uint32_t done, std::uint32_t total);

struct DecodedRecording {
  QuietScanResult scan;
  std::vector<std::int16_t> samples;  // empty unless kept
  bool complete = false;              // false: the cancel flag stopped it between windows
};
// Decodes the whole recording in one-minute windows through the quiet scan, checking `cancel` before
// each window; `keep` keeps the samples in one list reserved for the whole duration.
Result<DecodedRecording> decode_recording(OggOpusReader& reader, std::uint64_t duration_ms,
                                          const std::atomic<bool>& cancel, bool keep);

// The speech span of the decoded samples, cut in place and handed over without a second copy of a
// recording that may hold 600 MB of samples.
std::vector<std::int16_t> take_span(std::vector<std::int16_t>&& samples, std::uint64_t start, std::uint64_t end);

// The engine's segments moved by `offset_ms`, then filtered (the guard, or only cleaning when it is
// off) and given spoken punctuation.
std::vector<TranscriptSegment> shape_segments(std::vector<SpeechSegment> segments, std::uint64_t offset_ms,
                                              bool guard_off, const std::vector<bool>& quiet,
                                              const std::string& language, bool spoken_punctuation);

}  // namespace tovel::voice
