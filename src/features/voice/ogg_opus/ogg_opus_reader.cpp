/*
 * Locates a stream's audio within the file, then decodes time windows of it. Opening reads the
 * head page, steps to the first audio page and searches the tail for the last granule; those
 * bounds then stay fixed. decode_ogg_opus_window works in granules, the 48 kHz sample count that
 * includes the pre-skip. It either goes on with the packet reader, decoder and pending samples
 * left by the previous window, or has seek_for_window reset all three. take_window_samples splits
 * each decoded batch between the output and the pending samples. Calls change the reader without
 * locking, so they must not overlap.
 */
#include "features/voice/ogg_opus/ogg_opus_reader.hpp"

#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "features/voice/ogg_opus/ogg_page.hpp"

namespace tovel::voice {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr int kMaxFrameSamples = 5'760;  // 120 ms, the longest Opus packet
// Beyond this many samples per byte of audio pages a stream's length cannot be true.
constexpr std::uint64_t kMaxSamplesPerByte = 5'760;

// Both helpers stop at the largest 64-bit value instead of wrapping. A huge `from_ms` therefore
// gives a start beyond the last granule and an empty window, not a wrapped position near the
// beginning.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// The size test comes first because the fields read go up to index 18. A version up to 15 has its
// upper four bits clear, and a zero in byte 18 admits only plain mono or stereo.
bool is_opus_head(std::span<const std::uint8_t> body) {
  static constexpr char kMagic[] = "OpusHead";
  return body.size() >= 19 && std::memcmp(body.data(), kMagic, 8) == 0 && body[8] <= 15 &&
         (body[9] == 1 || body[9] == 2) && body[18] == 0;
}

// The last page of the stream carrying a granule position in the tail of the file. The search
// starts within two largest pages of the end; while it finds nothing it steps back by as much, and
// each step searches only the stretch the previous steps have not, so a long run of garbage costs
// one pass instead of one per step.
Result<std::optional<OggPageMark>> find_last_stream_page(int fd, std::uint64_t length, std::uint64_t audio_start,
                                                        std::uint32_t serial) {
  // A file shorter than the step starts from 0, where the subtraction would wrap; the outer max
  // keeps the search out of the header pages.
  std::uint64_t s = std::max(length >= kTwoLargestPages ? length - kTwoLargestPages : 0, audio_start);
  std::uint64_t before = length;
  for (;;) {
    std::optional<OggPageMark> remembered;
    std::uint64_t p = s;
    for (;;) {
      auto found = find_next_ogg_page(fd, p, before, length);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) break;
      // Pages are met in file order, so the one remembered at the end is the last. Other streams
      // and pages without a granule say nothing about this stream's length.
      if ((*found)->serial == serial && (*found)->granule != kNoGranule) remembered = *found;
      p = (*found)->end();
    }
    if (remembered || s <= audio_start) return remembered;
    before = s;
    s = std::max(s >= kTwoLargestPages ? s - kTwoLargestPages : 0, audio_start);
  }
}

// Repositions the reader at the last page of the stream whose granule is at most `target` (or at the
// audio start when there is none) with a fresh decoder.
Result<void> seek_for_window(OggOpusReader& reader, std::uint64_t start) {
  // For a start of 48,312 the target is 44,472; a start inside the first 3,840 samples aims at 0
  // instead of wrapping.
  const std::uint64_t target = start < kPreRollSamples ? 0 : start - kPreRollSamples;
  const int fd = reader.file.get();
  std::uint64_t lo = reader.audio_start;
  std::uint64_t hi = reader.audio_end;
  std::optional<std::uint64_t> found;
  // Bisects over byte offsets, relying on granules that grow through the file. A page at or below
  // the target moves `lo` past its end. A page above it, or no usable page, moves `hi` down to
  // `mid`, as nothing from there on can be the answer. The range shrinks either way, so the loop
  // ends.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::uint64_t from = mid;
    for (;;) {
      auto q = find_next_ogg_page(fd, from, hi, reader.audio_end);
      if (!q) return std::unexpected(std::move(q.error()));
      if (!*q) {
        hi = mid;
        break;
      }
      if ((*q)->serial != reader.stream_serial || (*q)->granule == kNoGranule) {
        from = (*q)->end();
        continue;
      }
      if ((*q)->granule > target) {
        hi = mid;
        break;
      }
      found = (*q)->offset;
      lo = (*q)->end();
      break;
    }
  }
  reader.seek_offset = found.value_or(reader.audio_start);
  ++reader.seeks;
  reader.container->reset(reader.seek_offset);
  auto decoder = create_opus_decoder(reader.channels);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  reader.decoder = std::move(*decoder);
  // At the audio start the position is known to be 0. After landing on a page it is not, because a
  // granule counts to the end of its page; the decoding loop learns it from that page's last
  // packet.
  reader.position_set = !found.has_value();
  reader.position = 0;
  reader.pending.clear();
  return {};
}

}  // namespace

std::uint64_t OggOpusReader::duration_ms() const {
  // Opening keeps `last_granule` at or above `pre_skip`, so this cannot wrap. For example, 48,001
  // samples give 1,001 ms.
  const std::uint64_t samples = last_granule - pre_skip;
  return samples / 48 + (samples % 48 != 0 ? 1 : 0);
}

std::int16_t downmix_sample(std::span<const float> frame) {
  float sum = 0.0f;
  for (float v : frame) sum += v;
  const float mean = sum / static_cast<float>(frame.size());
  // A mean of 0.5 becomes 16,384, while 1.0 scales to 32,768 and is limited to 32,767. The frame
  // must hold at least one channel, since its size is the divisor above.
  const float scaled = std::round(mean * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Result<std::optional<OggOpusReader>> open_ogg_opus_reader(UniqueFd file) {
  const int fd = file.get();
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(AppError::io_errno(errno));
  const auto length = static_cast<std::uint64_t>(end);

  auto first = read_ogg_page_at(fd, 0, length);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first || !is_opus_head((*first)->body)) return std::optional<OggOpusReader>();
  const OggPage& head = **first;

  OggOpusReader reader;
  reader.channels = head.body[9];
  reader.pre_skip = static_cast<std::uint64_t>(head.body[10]) | static_cast<std::uint64_t>(head.body[11]) << 8;
  reader.stream_serial = head.serial;

  // Header pages (granule 0) and pages of other streams are stepped over.
  std::uint64_t offset = head.end();
  for (;;) {
    auto page = read_ogg_page_at(fd, offset, length);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page || ((*page)->serial == reader.stream_serial && (*page)->granule != 0)) break;
    offset = (*page)->end();
  }
  reader.audio_start = offset;

  auto last = find_last_stream_page(fd, length, reader.audio_start, reader.stream_serial);
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last) {
    reader.audio_end = (*last)->end();
    // A last granule below the pre-skip counts as zero length; the subtractions here and in
    // duration_ms depend on it.
    reader.last_granule = std::max((*last)->granule, reader.pre_skip);
  } else {
    // A stream with no audio page still opens: its duration is 0 and its windows come out empty.
    reader.audio_end = reader.audio_start;
    reader.last_granule = reader.pre_skip;
  }
  // With 100 bytes of audio pages, at most 576,000 samples (12 s) are believed; a larger claim is
  // refused.
  const std::uint64_t audio_bytes = reader.audio_end - reader.audio_start;
  const std::uint64_t claimed = reader.last_granule - reader.pre_skip;
  // A product too large for 64 bits cannot be below the claim.
  if (audio_bytes <= kMax / kMaxSamplesPerByte && audio_bytes * kMaxSamplesPerByte < claimed) {
    return std::optional<OggOpusReader>();
  }

  auto decoder = create_opus_decoder(reader.channels);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  reader.decoder = std::move(*decoder);
  reader.decode_buffer.assign(static_cast<std::size_t>(reader.channels) * kMaxFrameSamples, 0.0f);
  // The packet reader only borrows the descriptor, so the file must move into the same reader to
  // stay open as long as it is used.
  reader.container.emplace(fd, reader.audio_start, kMax);
  reader.file = std::move(file);
  return std::optional<OggOpusReader>(std::move(reader));
}

void take_window_samples(OggOpusReader& reader, std::span<const std::int16_t> samples, std::uint64_t samples_start,
                         std::uint64_t window_start, std::uint64_t window_end, std::vector<std::int16_t>& output) {
  const std::uint64_t s0 = samples_start;
  const std::uint64_t s1 = s0 + samples.size();
  // Limiting both ends to the batch covers batches outside the window: one wholly before it gives
  // `lo` = `hi` = `s1` and adds nothing, one wholly after it gives `lo` = `hi` = `s0` and goes
  // entirely to pending. With samples 100 to 109 and the window [104, 107), three samples are
  // output and pending starts at 107.
  const std::uint64_t lo = std::min(std::max(window_start, s0), s1);
  const std::uint64_t hi = std::min(std::max(window_end, lo), s1);
  const std::uint64_t wanted = window_end - window_start;
  // Batches can overlap when a page's granule sets the position back, so the output is also capped
  // at the window's length.
  const std::uint64_t room = wanted > output.size() ? wanted - output.size() : 0;
  const std::uint64_t c = std::min(hi - lo, room);
  output.insert(output.end(), samples.begin() + static_cast<std::ptrdiff_t>(lo - s0),
                samples.begin() + static_cast<std::ptrdiff_t>(lo - s0 + c));
  if (std::max(window_end, lo) < s1) {
    if (reader.pending.empty()) reader.pending_start = hi;
    reader.pending.insert(reader.pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(hi - s0), samples.end());
  }
}

Result<std::vector<std::int16_t>> decode_ogg_opus_window(OggOpusReader& reader, std::uint64_t from_ms,
                                                         std::uint32_t window_ms) {
  // The pre-skip is added so that 0 ms is the first sample meant to be heard. With a pre-skip of
  // 312, 500 ms from 1,000 ms is [48,312, 72,312).
  const std::uint64_t start = sat_add(sat_mul(from_ms, 48), reader.pre_skip);
  const std::uint64_t end = std::min(sat_add(start, sat_mul(window_ms, 48)), reader.last_granule);
  std::vector<std::int16_t> output;
  // Returning before the continuation is touched lets a later call still go on from the last
  // decoded window.
  if (end <= start) return output;
  const std::uint64_t wanted = end - start;
  const bool continues = reader.continuation_valid && reader.continuation_granule == start;
  // Cleared until the window is complete, so that after any error return the next call seeks
  // instead of trusting a half-advanced decoder.
  reader.continuation_valid = false;
  if (!continues) {
    if (auto r = seek_for_window(reader, start); !r) return std::unexpected(std::move(r.error()));
  }

  // A window's size comes from the caller and from the file's own claim, so room is given for a
  // bounded amount and grows with the samples actually decoded.
  output.reserve(static_cast<std::size_t>(std::min(wanted, kWindowReserveSamples)));
  {
    // Moved out first because take_window_samples may append to `reader.pending` while it reads
    // these samples.
    const auto pending = std::exchange(reader.pending, {});
    take_window_samples(reader, pending, reader.pending_start, start, end, output);
  }
  std::vector<std::int16_t> mono;
  mono.reserve(kMaxFrameSamples);
  const auto channels = static_cast<std::size_t>(reader.channels);
  while (output.size() < wanted) {
    if (reader.position_set && reader.position >= end) break;
    auto next = reader.container->next_packet();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const OggPacket& packet = **next;
    if (packet.serial != reader.stream_serial) continue;
    // An empty packet goes in as no data: the decoder conceals it as a lost packet.
    const int n = opus_decode_float(reader.decoder.get(), packet.data.empty() ? nullptr : packet.data.data(),
                                    static_cast<opus_int32>(packet.data.size()), reader.decode_buffer.data(),
                                    kMaxFrameSamples, 0);
    if (n < 0) {
      return std::unexpected(
          AppError::io(IoError::with_message(IoErrorKind::InvalidData, opus_error_text("opus_decode_float", n))));
    }
    const bool page_end = packet.last_on_page && packet.granule != kNoGranule;
    // After a seek, packets are decoded only to settle the decoder and their samples are dropped.
    // The page's last packet then fixes the position, which lies at or before the target and so
    // ahead of the window.
    if (!reader.position_set) {
      if (page_end) {
        reader.position = packet.granule;
        reader.position_set = true;
      }
      continue;
    }
    mono.clear();
    for (int i = 0; i < n; ++i) {
      mono.push_back(downmix_sample(
          std::span<const float>(reader.decode_buffer.data() + static_cast<std::size_t>(i) * channels, channels)));
    }
    take_window_samples(reader, mono, reader.position, start, end, output);
    // The page's granule overrides the running count, so a counting error does not carry over to
    // the next page.
    reader.position = page_end ? packet.granule : reader.position + static_cast<std::uint64_t>(n);
  }
  reader.continuation_valid = true;
  reader.continuation_granule = end;
  return output;
}

}  // namespace tovel::voice
