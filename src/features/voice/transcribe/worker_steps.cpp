/*
 * Carries a recording from compressed audio to finished transcript segments. decode_recording
 * feeds fixed windows through the quiet scan and can keep the samples, take_span cuts them down to
 * a range, and shape_segments puts the engine's answer back on the recording's clock before
 * filtering it. No state is kept between calls; cancellation arrives through the caller's atomic
 * flag.
 */
#include "features/voice/transcribe/worker_steps.hpp"

#include <algorithm>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/transcript/clean.hpp"
#include "features/voice/transcript/guard.hpp"
#include "features/voice/transcript/spoken_punctuation.hpp"

namespace tovel::voice {

VoiceReasonSpec reason_from_error(const AppError& error) {
  if (const IoError* io = error.find_io_error(); io && io->kind == IoErrorKind::NotFound) {
    return VoiceReasonSpec::unit(VoiceReasonSpec::Kind::RecordingNotHere);
  }
  return VoiceReasonSpec::host_error(error);
}

TranscriptSegment to_transcript_segment(SpeechSegment segment) {
  TranscriptSegment out;
  out.text = std::move(segment.text);
  out.no_speech_prob = segment.no_speech_prob;
  out.token_prob = segment.token_prob;
  out.start_ms = segment.start_ms;
  out.end_ms = segment.end_ms;
  out.paragraph_start = segment.paragraph_start;
  return out;
}

std::uint32_t progress_step(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return 0;
  // The product is formed in 64 bits because done * 100 leaves 32 bits once done passes
  // 42,949,672. Capping done at total keeps the result at 100 or below: 47 of 60 gives 78,
  // reported as 75.
  const std::uint64_t percent = static_cast<std::uint64_t>(std::min(done, total)) * 100 / total;
  return static_cast<std::uint32_t>(percent - percent % 5);
}

Result<DecodedRecording> decode_recording(OggOpusReader& reader, std::uint64_t duration_ms,
                                          const std::atomic<bool>& cancel, bool keep) {
  DecodedRecording out;
  // 48 samples per millisecond, so ten minutes reserve 28,800,000 samples and the inserts below
  // need not regrow the list.
  if (keep) out.samples.reserve(duration_ms * 48);
  QuietWindowScan scan;
  for (std::uint64_t w = 0; w < duration_ms; w += kDecodeWindowMs) {
    // Cancellation is a success value with `complete` false and the scan result unset, so callers
    // must test `complete` before using either.
    if (cancel.load()) return out;
    auto window = decode_ogg_opus_window(reader, w, kDecodeWindowMs);
    if (!window) return std::unexpected(std::move(window.error()));
    scan.push(*window);
    if (keep) out.samples.insert(out.samples.end(), window->begin(), window->end());
  }
  out.scan = scan.finish();
  out.complete = true;
  return out;
}

std::vector<std::int16_t> take_span(std::vector<std::int16_t>&& samples, std::uint64_t start, std::uint64_t end) {
  std::vector<std::int16_t> out = std::move(samples);
  // Cutting the tail first means the erase shifts only the wanted span. With 10 samples, start 3
  // and end 8, the list shrinks to 8 and then loses 3, leaving samples 3 to 7. Both bounds are
  // clamped, so a start at or past the end gives an empty list.
  out.resize(std::min<std::uint64_t>(end, out.size()));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(start, out.size())));
  return out;
}

std::vector<TranscriptSegment> shape_segments(std::vector<SpeechSegment> segments, std::uint64_t offset_ms,
                                              bool guard_off, const std::vector<bool>& quiet,
                                              const std::string& language, bool spoken_punctuation) {
  std::vector<TranscriptSegment> moved;
  moved.reserve(segments.size());
  for (auto& s : segments) {
    TranscriptSegment t = to_transcript_segment(std::move(s));
    // Must happen before the guard, whose quiet flags count from the recording's start: a segment
    // at 1,200 ms with an offset of 5,000 belongs to window 62, not 12.
    t.start_ms += offset_ms;
    t.end_ms += offset_ms;
    moved.push_back(std::move(t));
  }
  std::vector<TranscriptSegment> kept;
  if (guard_off) {
    for (const auto& s : moved) {
      if (auto c = clean_segment(s)) kept.push_back(std::move(*c));
    }
  } else {
    kept = keep_speech_segments(moved, quiet);
  }
  return apply_spoken_punctuation(kept, language, spoken_punctuation);
}

}  // namespace tovel::voice
