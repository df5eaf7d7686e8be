// The writer of one recording file: mono 48 kHz Opus at a constant 32 kbit/s in 20 ms packets, one
// Ogg page (and one sync) per second of audio, a size cap that keeps room for the last page, and
// the loudness verdict given when the recording is finished.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "features/voice/ogg_opus/ogg_page.hpp"
#include "features/voice/ogg_opus/opus_codec.hpp"
#include "kernel/error/error.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::voice {

inline constexpr std::uint32_t kRecordingSerial = 0x2C6B91D4;
inline constexpr std::uint64_t kRecordingPreSkip = 312;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kPacketsPerPage = 50;

enum class RecordingVerdict : std::uint8_t { Sound, Quiet, Failed };

struct FinishedRecording {
  std::uint64_t samples = 0;  // S: the samples accepted
  RecordingVerdict verdict = RecordingVerdict::Quiet;
  std::optional<AppError> error;  // set with the Failed verdict
};

// 27 + Σ(Li + Li/255 + 1) + extra × (M + M/255 + 1), M the longest packet; 27 + extra without packets.
std::uint64_t estimate_page_bytes(std::span<const std::vector<std::uint8_t>> packets, std::uint64_t extra);

class RecordingWriter {
 public:
  // Sets up the encoder, writes the two header pages into the empty file and syncs it.
  static Result<RecordingWriter> create(UniqueFd file, std::uint64_t size_cap);

  RecordingWriter(RecordingWriter&&) noexcept = default;
  RecordingWriter& operator=(RecordingWriter&&) noexcept = default;
  // Dropping without finishing closes the file without a last page.
  ~RecordingWriter() = default;

  // How many of the samples were accepted: all, or those before the cap was reached.
  Result<std::size_t> write_samples(std::span<const std::int16_t> samples);
  // Pads, writes the last page and closes the file and the encoder, whatever happens.
  FinishedRecording finish();

  std::uint64_t samples_written() const { return samples_; }
  std::uint64_t bytes_at_last_flush() const { return bytes_at_last_flush_; }
  std::uint64_t samples_at_last_flush() const { return samples_at_last_flush_; }
  bool capped() const { return capped_; }

 private:
  RecordingWriter(UniqueFd file, OpusEncoderPtr encoder, std::uint64_t size_cap);

  Result<void> encode_frame();
  Result<void> flush(PacketMark mark, std::optional<std::uint64_t> end_granule);
  void close();

  UniqueFd file_;
  OpusEncoderPtr encoder_;
  OggPageWriter pages_;
  std::vector<float> frame_;
  std::vector<std::vector<std::uint8_t>> pending_;
  std::uint64_t size_cap_ = 0;
  std::uint64_t frames_encoded_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t samples_at_last_flush_ = 0;
  std::uint64_t bytes_at_last_flush_ = 0;
  double sum_of_squares_ = 0.0;
  bool capped_ = false;
};

}  // namespace tovel::voice
