/*
 * Collects 16-bit samples into frames of 960, encodes them with libopus and holds the packets
 * until 50 can be written and synced as one Ogg page. create writes the header pages,
 * write_samples may then be called repeatedly, and finish pads with silence, writes the last page
 * and releases encoder and file. A null encoder_ marks a finished recording, on which
 * write_samples and finish report InvalidInput. Once the size cap is reached, the waiting packets
 * stay in pending_ for finish to write.
 */
#include "features/voice/ogg_opus/recording_writer.hpp"

#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace tovel::voice {

namespace {

constexpr std::size_t kMaxPacketBytes = 1275;
// Below 0.001 of 16-bit full scale the recording holds no sound.
constexpr double kQuietRms = 32.768;

AppError codec_error(std::string_view function, int code) {
  return AppError::io(IoError::with_message(IoErrorKind::Other, opus_error_text(function, code)));
}

// OpusHead: version 1, one channel, pre-skip 312, 48 kHz input, gain 0, mapping family 0.
constexpr std::array<std::uint8_t, 19> kIdentificationHeader = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1,
                                                                0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
// OpusTags: vendor "tovel", no user comments.
constexpr std::array<std::uint8_t, 21> kCommentHeader = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0,
                                                         0, 't', 'o', 'v', 'e', 'l', 0, 0, 0, 0};

// Pages are written one after another from the start of an empty file, so the descriptor's offset
// equals the file's length. Taken after the sync, it counts bytes that have been synced.
Result<std::uint64_t> sync_and_measure(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(AppError::io_errno(errno));
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return std::unexpected(AppError::io_errno(errno));
  return static_cast<std::uint64_t>(offset);
}

}  // namespace

std::uint64_t estimate_page_bytes(std::span<const std::vector<std::uint8_t>> packets, std::uint64_t extra) {
  std::uint64_t total = 27;
  std::uint64_t longest = 0;
  for (const auto& p : packets) {
    // A packet costs its bytes plus the lacing values write_packet makes for it. Fifty packets of
    // 80 bytes give 27 + 50 × 81 = 4,077; with extra = 1 the result is 4,158.
    total += p.size() + p.size() / 255 + 1;
    longest = std::max<std::uint64_t>(longest, p.size());
  }
  if (packets.empty()) return total + extra;
  return total + extra * (longest + longest / 255 + 1);
}

// pages_ borrows the raw descriptor from file_, so file_ must be declared, and thus initialised,
// before it. Moving the writer keeps this valid, as the descriptor number moves along with its
// owner.
RecordingWriter::RecordingWriter(UniqueFd file, OpusEncoderPtr encoder, std::uint64_t size_cap)
    : file_(std::move(file)), encoder_(std::move(encoder)), pages_(file_.get(), kRecordingSerial), size_cap_(size_cap) {
  frame_.reserve(kFrameSamples);
  pending_.reserve(kPacketsPerPage + 1);
}

Result<RecordingWriter> RecordingWriter::create(UniqueFd file, std::uint64_t size_cap) {
  int error = OPUS_OK;
  OpusEncoderPtr encoder(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return std::unexpected(codec_error("opus_encoder_create", error));
  if (int r = opus_encoder_ctl(encoder.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)); r != OPUS_OK) {
    return std::unexpected(codec_error("opus_encoder_ctl(ffi :: OPUS_SET_SIGNAL_REQUEST)", r));
  }
  // With a constant rate, 32,000 bit/s over 20 ms comes to 80 bytes per packet, which makes the
  // size estimates for the cap predictable.
  if (int r = opus_encoder_ctl(encoder.get(), OPUS_SET_VBR(0)); r != OPUS_OK) {
    return std::unexpected(codec_error("opus_encoder_ctl(ffi :: OPUS_SET_VBR_REQUEST)", r));
  }
  if (int r = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(32000)); r != OPUS_OK) {
    return std::unexpected(codec_error("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", r));
  }
  RecordingWriter writer(std::move(file), std::move(encoder), size_cap);
  // Ogg Opus wants the identification header alone on the first page and audio to begin on a fresh
  // page after the comment header, hence EndPage on both packets.
  if (auto r = writer.pages_.write_packet(kIdentificationHeader, 0, PacketMark::EndPage); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = writer.pages_.write_packet(kCommentHeader, 0, PacketMark::EndPage); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto length = sync_and_measure(writer.file_.get());
  if (!length) return std::unexpected(std::move(length.error()));
  writer.bytes_at_last_flush_ = *length;
  return writer;
}

// libopus reads kFrameSamples floats from frame_, so the callers fill it completely first.
// frames_encoded_ and pending_ grow together, which flush relies on to number the packets.
Result<void> RecordingWriter::encode_frame() {
  std::array<std::uint8_t, kMaxPacketBytes> out{};
  const opus_int32 n =
      opus_encode_float(encoder_.get(), frame_.data(), static_cast<int>(kFrameSamples), out.data(), kMaxPacketBytes);
  if (n < 0) return std::unexpected(codec_error("opus_encode_float", n));
  pending_.emplace_back(out.begin(), out.begin() + n);
  ++frames_encoded_;
  frame_.clear();
  return {};
}

Result<std::size_t> RecordingWriter::write_samples(std::span<const std::int16_t> samples) {
  if (!encoder_) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidInput, "the recording is finished")));
  }
  std::size_t accepted = 0;
  for (std::int16_t s : samples) {
    if (capped_) break;
    // The sum keeps the 16-bit scale, the one kQuietRms is given in, while the encoder gets values
    // from −1.0 to just under 1.0.
    const double v = s;
    sum_of_squares_ += v * v;
    ++samples_;
    ++accepted;
    frame_.push_back(static_cast<float>(s) / 32768.0f);
    if (frame_.size() < kFrameSamples) continue;
    if (auto r = encode_frame(); !r) return std::unexpected(std::move(r.error()));
    if (pending_.size() != kPacketsPerPage) continue;
    const std::uint64_t page = estimate_page_bytes(pending_, 0);
    // One packet more than now waiting, because the pre-skip makes finish encode another frame.
    // With 80-byte packets the two estimates add up to 8,235 bytes, and the cap is reached when
    // fewer than that remain.
    const std::uint64_t last_page = estimate_page_bytes(pending_, 1);
    // Room is kept for this page and a last page of the same size; past that the packets wait
    // for the last page.
    if (page + bytes_at_last_flush_ + last_page > size_cap_) {
      // The sample that completed this frame is already encoded and counted, so the returned
      // number includes it.
      capped_ = true;
      break;
    }
    if (auto r = flush(PacketMark::EndPage, std::nullopt); !r) return std::unexpected(std::move(r.error()));
  }
  return accepted;
}

Result<void> RecordingWriter::flush(PacketMark mark, std::optional<std::uint64_t> end_granule) {
  auto packets = std::exchange(pending_, {});
  pending_.reserve(kPacketsPerPage + 1);
  const std::uint64_t c = packets.size();
  for (std::uint64_t i = 1; i <= c; ++i) {
    // A packet's position is the end of its frame in the whole recording. With 100 frames encoded
    // and 50 waiting, the first gets 960 × 51 = 48,960 and the last 96,000.
    std::uint64_t granule = static_cast<std::uint64_t>(kFrameSamples) * (frames_encoded_ - c + i);
    // The last frame is padded, so its position is cut to the true end, which tells a player how
    // much to drop. For 48,000 samples, packet 51 would end at 48,960 and is given 48,312.
    if (end_granule && *end_granule < granule) granule = *end_granule;
    const PacketMark packet_mark = i == c ? mark : PacketMark::None;
    if (auto r = pages_.write_packet(packets[i - 1], granule, packet_mark); !r) return r;
  }
  auto length = sync_and_measure(file_.get());
  if (!length) return std::unexpected(std::move(length.error()));
  bytes_at_last_flush_ = *length;
  samples_at_last_flush_ = samples_;
  return {};
}

FinishedRecording RecordingWriter::finish() {
  FinishedRecording result;
  result.samples = samples_;
  if (!encoder_) {
    result.verdict = RecordingVerdict::Failed;
    result.error = AppError::io(IoError::with_message(IoErrorKind::InvalidInput, "the recording is finished"));
    return result;
  }
  // An empty recording keeps the default Quiet verdict and gets no last page; leaving here also
  // avoids a division by zero below.
  if (samples_ == 0) {
    close();
    return result;
  }
  const double rms = std::sqrt(sum_of_squares_ / static_cast<double>(samples_));
  result.verdict = rms < kQuietRms ? RecordingVerdict::Quiet : RecordingVerdict::Sound;
  const std::uint64_t end_granule = samples_ + kRecordingPreSkip;
  // Rounded up to whole frames, including the pre-skip: 48,000 samples need 48,312 positions and
  // so 51 frames, one more than the samples alone fill. At least one frame is therefore encoded
  // here, and flush has a packet to carry the EndStream mark.
  const std::uint64_t needed = (end_granule + kFrameSamples - 1) / kFrameSamples;
  Result<void> done;
  while (done && frames_encoded_ < needed) {
    // Samples left over from write_samples stay in front and zeros fill the rest; encode_frame
    // empties the buffer, so a second round is pure silence.
    frame_.resize(kFrameSamples, 0.0f);
    done = encode_frame();
  }
  if (done) done = flush(PacketMark::EndStream, end_granule);
  if (!done) {
    result.verdict = RecordingVerdict::Failed;
    result.error = std::move(done.error());
  }
  close();
  return result;
}

void RecordingWriter::close() {
  encoder_.reset();
  file_.reset();
}

}  // namespace tovel::voice
