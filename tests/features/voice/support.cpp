/*
 * Builds the audio files the voice tests need and reads files back for checking. Recordings go
 * through RecordingWriter, hand-made streams go page by page through StreamBuilder, and WAV files
 * are assembled in memory and written in one go. The functions that create or open files, and the
 * writers behind them, throw std::runtime_error on failure, so a broken setup ends the test at
 * once. The libopusfile oracles and run_command report failure in their return value instead,
 * because there a failure can be the result under test.
 */
#include "support.hpp"

#include <fcntl.h>
#include <opus/opusfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tovel::voice::testing {

UniqueFd create_file(const std::filesystem::path& path) {
  // O_EXCL makes this fail when the path already exists, so each fixture needs a fresh path and
  // can't overwrite another one's file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

UniqueFd open_read(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path.string());
  return fd;
}

// The peak stays inside 16 bits: the partials add up to at most 1 + 1/2 + 1/3 + 1/4 + 1/5 ≈ 2.28,
// and 6000 × 2.28 ≈ 13,700. The seed picks one of five base pitches, 110 to 190 Hz (seed 1 gives
// 130), and also shifts the envelope, so seeds 1 and 6 share a pitch but still differ.
std::vector<std::int16_t> speech_like(std::size_t samples, std::uint32_t seed) {
  std::vector<std::int16_t> out(samples);
  const double base = 110.0 + 20.0 * (seed % 5);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t + seed);
    const double pitch = base * (1.0 + 0.05 * std::sin(2 * M_PI * 0.7 * t));
    double v = 0;
    for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * pitch * k * t) / k;
    out[i] = static_cast<std::int16_t>(std::lround(6000.0 * syllable * v));
  }
  return out;
}

FinishedRecording write_recording(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                                  std::uint64_t size_cap) {
  auto writer = RecordingWriter::create(create_file(path), size_cap);
  if (!writer) throw std::runtime_error(writer.error().message());
  auto accepted = writer->write_samples(samples);
  if (!accepted) throw std::runtime_error(accepted.error().message());
  return writer->finish();
}

std::vector<OggPage> pages_of(const std::filesystem::path& path) {
  UniqueFd fd = open_read(path);
  const auto length = std::filesystem::file_size(path);
  std::vector<OggPage> pages;
  std::uint64_t offset = 0;
  while (offset < length) {
    auto page = read_ogg_page_at(fd.get(), offset, length);
    // An unreadable page ends the walk without an error, so a damaged file yields just the pages
    // before the damage.
    if (!page || !*page) break;
    offset = (*page)->end();
    pages.push_back(std::move(**page));
  }
  return pages;
}

std::uint8_t page_flags(const std::filesystem::path& path, std::uint64_t offset) {
  const std::string bytes = slurp(path);
  // Byte 5 of an Ogg page header holds the flags, after the four-byte capture pattern and the
  // version. at() throws when the file is too short.
  return static_cast<std::uint8_t>(bytes.at(offset + 5));
}

std::optional<std::vector<std::int16_t>> oracle_decode(const std::filesystem::path& path) {
  int error = 0;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  if (!file) return std::nullopt;
  std::vector<std::int16_t> out;
  std::vector<float> buffer(5760 * 2 * 2);
  for (;;) {
    int link = 0;
    const int n = op_read_float(file, buffer.data(), static_cast<int>(buffer.size()), &link);
    // A read error part way discards what was decoded, so a caller never gets a partial result.
    if (n < 0) {
      op_free(file);
      return std::nullopt;
    }
    if (n == 0) break;
    // Asked again after each read, because chained links may differ in channel count; n counts
    // samples per channel.
    const int channels = op_channel_count(file, link);
    for (int i = 0; i < n; ++i) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += buffer[static_cast<std::size_t>(i * channels + c)];
      const float scaled = std::round(sum / static_cast<float>(channels) * 32768.0f);
      // Full scale 1.0 becomes 32,768, one above the 16-bit maximum, so the clamp has to come
      // before the cast.
      out.push_back(static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f)));
    }
  }
  op_free(file);
  return out;
}

std::int64_t oracle_pcm_total(const std::filesystem::path& path) {
  int error = 0;
  OggOpusFile* file = op_open_file(path.c_str(), &error);
  if (!file) return -1;
  const std::int64_t total = op_pcm_total(file, -1);
  op_free(file);
  return total;
}

CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // -1 stands for a pipe that couldn't be opened and for a command ended by a signal; a command
  // the shell can't find gives 127.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> interleaved, int channels,
               int sample_rate) {
  std::string bytes;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  };
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  bytes += "RIFF";
  // 36 is the rest of the header after this field: 4 for WAVE, 24 for the format chunk and 8 for
  // the data chunk's own header.
  u32(36 + data_bytes);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(sample_rate));
  u32(static_cast<std::uint32_t>(sample_rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  bytes += "data";
  u32(data_bytes);
  for (std::int16_t s : interleaved) u16(static_cast<std::uint16_t>(s));
  spit(path, bytes);
}

StreamBuilder::StreamBuilder(const std::filesystem::path& path, std::uint32_t serial)
    : fd_(create_file(path)), writer_(fd_.get(), serial) {}

void StreamBuilder::packet(std::span<const std::uint8_t> data, std::uint64_t granule, PacketMark mark) {
  if (auto r = writer_.write_packet(data, granule, mark); !r) throw std::runtime_error(r.error().message());
}

void StreamBuilder::tags() {
  static constexpr std::uint8_t kTags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  packet(kTags, 0, PacketMark::EndPage);
}

std::vector<std::uint8_t> opus_head(std::uint8_t channels, std::uint16_t pre_skip) {
  // Multi-byte fields are little-endian: a pre-skip of 312 (0x0138) is stored as 0x38, 0x01, and
  // 48,000 (0xBB80) as 0x80, 0xBB.
  return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, static_cast<std::uint8_t>(pre_skip & 0xFF),
          static_cast<std::uint8_t>(pre_skip >> 8), 0x80, 0xBB, 0, 0, 0, 0, 0};
}

void write_claimed_length(const std::filesystem::path& path, std::uint64_t ms) {
  StreamBuilder b(path, 7);
  b.head(opus_head());
  b.tags();
  const std::vector<std::uint8_t> packet(60'000, 0x55);
  // The granule counts the pre-skip too, so 1,000 ms gives 48,312. At 5,760 samples per byte,
  // 60,000 bytes cover claims of up to two hours.
  b.packet(packet, ms * 48 + 312, PacketMark::EndStream);
}

}  // namespace tovel::voice::testing
