// Reading recordings back: opening and measuring an Ogg/Opus file, and decoding any stretch of it as
// 48 kHz mono 16-bit samples by bisection over its pages, continuing without a seek when a window
// starts where the previous one ended.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "features/voice/ogg_opus/ogg_packet_reader.hpp"
#include "features/voice/ogg_opus/opus_codec.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::voice {

// 80 ms decoded before a window's start so the decoder has settled by then.
inline constexpr std::uint64_t kPreRollSamples = 3'840;
// The output of a window is first given room for at most one minute; it grows as samples come.
inline constexpr std::uint64_t kWindowReserveSamples = 48'000 * 60;

struct OggOpusReader {
  // Window state.
  bool position_set = false;
  std::uint64_t position = 0;
  bool continuation_valid = false;
  std::uint64_t continuation_granule = 0;
  std::vector<float> decode_buffer;
  std::vector<std::int16_t> pending;
  std::uint64_t pending_start = 0;
  // How many windows sought, and where the last seek put the reader (a page, or the audio start).
  std::uint64_t seeks = 0;
  std::uint64_t seek_offset = 0;
  // The file, its packet reader and the decoder.
  UniqueFd file;
  std::optional<OggPacketReader> container;
  OpusDecoderPtr decoder;
  // Stream facts, fixed at opening.
  int channels = 1;
  std::uint64_t pre_skip = 0;
  std::uint64_t audio_start = 0;
  std::uint64_t audio_end = 0;
  std::uint64_t last_granule = 0;
  std::uint32_t stream_serial = 0;

  // (last granule − pre-skip) / 48, rounded up.
  std::uint64_t duration_ms() const;
};

// Opening gives a reader, a refusal (not a recording this reader can read: nothing) or an I/O
// error. The file is consumed either way.
Result<std::optional<OggOpusReader>> open_ogg_opus_reader(UniqueFd file);

// The samples from `from_ms` for `window_ms` milliseconds (fewer at the end of the data).
Result<std::vector<std::int16_t>> decode_ogg_opus_window(OggOpusReader& reader, std::uint64_t from_ms,
                                                         std::uint32_t window_ms);

// Appends the part of `samples` (the first at granule `samples_start`) inside [window_start,
// window_end) to `output`; what lies after the window waits in the reader's pending samples.
void take_window_samples(OggOpusReader& reader, std::span<const std::int16_t> samples, std::uint64_t samples_start,
                         std::uint64_t window_start, std::uint64_t window_end, std::vector<std::int16_t>& output);

// One frame of decoded floats down-mixed to a 16-bit sample: the channels' mean × 32,768, rounded
// half away from zero and limited to the 16-bit range.
std::int16_t downmix_sample(std::span<const float> frame);

}  // namespace tovel::voice
