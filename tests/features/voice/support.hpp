// Fixtures of the recording tests: recordings written by the writer, speech-like test audio, the
// pages of a file, and independent oracles (libopusfile's decoder, opusinfo and opusenc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/voice/ogg_opus/ogg_page.hpp"
#include "features/voice/ogg_opus/recording_writer.hpp"
#include "kernel/fs/fs.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice::testing {

using tovel::testing::slurp;
using tovel::testing::spit;
using tovel::testing::TempDir;

inline constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

// A new empty file opened for writing, as the recorder opens its staging file.
UniqueFd create_file(const std::filesystem::path& path);
UniqueFd open_read(const std::filesystem::path& path);

// Deterministic audio with the rise and fall of speech: a few partials under a syllable-rate envelope.
std::vector<std::int16_t> speech_like(std::size_t samples, std::uint32_t seed = 1);

// Writes and finishes a recording of `samples` at `path`.
FinishedRecording write_recording(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                                  std::uint64_t size_cap = kNoCap);

// Every page of the file from offset 0, following each other without gaps.
std::vector<OggPage> pages_of(const std::filesystem::path& path);
// The flags byte of the page at `offset`.
std::uint8_t page_flags(const std::filesystem::path& path, std::uint64_t offset);

// libopusfile's decode of the whole file: its float output, channels averaged, × 32,768, rounded
// half away from zero and limited; nothing when it cannot open the file.
std::optional<std::vector<std::int16_t>> oracle_decode(const std::filesystem::path& path);
// libopusfile's total sample count (op_pcm_total), −1 when it cannot open the file.
std::int64_t oracle_pcm_total(const std::filesystem::path& path);

// Runs a shell command, answering its exit status and its standard output and error together.
struct CommandOutput {
  int status = -1;
  std::string output;
};
CommandOutput run_command(const std::string& command);
std::string shell_quote(const std::string& text);

// A 16-bit PCM WAV file.
void write_wav(const std::filesystem::path& path, std::span<const std::int16_t> interleaved, int channels,
               int sample_rate);

// Builds a file page by page with the page writer; `serial` names the stream.
class StreamBuilder {
 public:
  StreamBuilder(const std::filesystem::path& path, std::uint32_t serial);
  void packet(std::span<const std::uint8_t> data, std::uint64_t granule, PacketMark mark);
  // An identification header with the given bytes, as its own page.
  void head(std::vector<std::uint8_t> bytes) { packet(bytes, 0, PacketMark::EndPage); }
  void tags();

 private:
  UniqueFd fd_;
  OggPageWriter writer_;
};

// A valid OpusHead: version 1, `channels`, `pre_skip`, 48 kHz, mapping family 0.
std::vector<std::uint8_t> opus_head(std::uint8_t channels = 1, std::uint16_t pre_skip = 312);

// An Ogg/Opus file whose last granule says `ms` milliseconds; its one audio packet is long enough for
// the reader to believe the claim (at most 5,760 samples per byte of audio page).
void write_claimed_length(const std::filesystem::path& path, std::uint64_t ms);

}  // namespace tovel::voice::testing
