// The recording writer: the file byte for byte, granules and paging, flush points, the size cap and
// the loudness verdict, checked against libopusfile and opusinfo.
#include <gtest/gtest.h>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/ogg_opus/ogg_packet_reader.hpp"
#include "features/voice/ogg_opus/recording_writer.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;

// Reads two hex digits per byte, so "0a1b" gives the two bytes 0x0a and 0x1b. Writing the bound as
// i + 1 < size keeps empty input from wrapping around, and a leftover odd digit is ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// These two pages are 96 bytes together. audio_packets() starts reading behind them and the size
// checks below add the literal 96, so a change to either page must keep both in step.
const std::string kHeaderPages =
    from_hex("4f67675300020000000000000000d4916b2c000000007aad25e101134f707573486561640101380180bb0000000000") +
    from_hex("4f67675300000000000000000000d4916b2c01000000e9a135dc01154f7075735461677305000000746f76656c00000000");

// The audio packets of a recording with the granule of the page each ends on.
std::vector<OggPacket> audio_packets(const fs::path& path) {
  // Starting at kHeaderPages.size() skips the two header packets, so index 0 of the result is the
  // first audio packet.
  UniqueFd fd = open_read(path);
  OggPacketReader reader(fd.get(), kHeaderPages.size(), ~std::uint64_t{0});
  std::vector<OggPacket> out;
  for (;;) {
    auto p = reader.next_packet();
    // A read error and the end of the stream both end the loop. A damaged file therefore gives a
    // shorter list and no failure here, and callers have to check the count.
    if (!p || !*p) break;
    out.push_back(std::move(**p));
  }
  return out;
}

// Needs opusinfo to be runnable from the shell. The output is searched as well as the status, so a
// complaint that still exits with 0 fails the test.
void expect_opusinfo_clean(const fs::path& path) {
  const auto out = run_command("opusinfo " + shell_quote(path.string()));
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output.find("WARNING"), std::string::npos) << out.output;
  EXPECT_EQ(out.output.find("ERROR"), std::string::npos) << out.output;
}

TEST(RecordingWriter, ANewRecordingIsItsTwoHeaderPagesAndStaysSoWithoutSamples) {
  TempDir dir;
  const fs::path path = dir.path() / "r.ogg";
  auto writer = RecordingWriter::create(create_file(path), kNoCap);
  ASSERT_TRUE(writer) << writer.error().message();
  // The file is read through its path while the writer is still open: create() has already put the
  // headers on disk, before any sample or finish().
  EXPECT_EQ(slurp(path), kHeaderPages);
  EXPECT_EQ(writer->bytes_at_last_flush(), 96u);
  const auto done = writer->finish();
  EXPECT_EQ(done.samples, 0u);
  EXPECT_EQ(done.verdict, RecordingVerdict::Quiet);
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(slurp(path), kHeaderPages);
}

// One packet holds 960 samples, 20 ms at 48 kHz. The stream also carries 312 samples of encoder
// delay that players skip, so 960 + 312 = 1272 samples need a second packet.
TEST(RecordingWriter, NineHundredSixtySamplesMakeTwoPacketsOnALastPageAtGranule1272) {
  TempDir dir;
  const fs::path path = dir.path() / "r.ogg";
  const auto samples = speech_like(960);
  const auto done = write_recording(path, samples);
  EXPECT_EQ(done.samples, 960u);
  EXPECT_EQ(done.verdict, RecordingVerdict::Sound);

  EXPECT_EQ(slurp(path).substr(0, 96), kHeaderPages);
  const auto pages = pages_of(path);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages.back().end(), fs::file_size(path));
  // Two packets hold 1920 samples. A last granule of 1272 tells a decoder to drop the final 648,
  // and with the 312 skipped at the start exactly 960 remain.
  EXPECT_EQ(pages[2].granule, 1272u);
  // 0x04 is Ogg's end-of-stream flag, which only the last page of a stream carries.
  EXPECT_EQ(page_flags(path, pages[2].offset), 0x04);
  const auto packets = audio_packets(path);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].data.size(), 80u);  // 20 ms at a constant 32 kbit/s

  EXPECT_EQ(oracle_pcm_total(path), 960);
  expect_opusinfo_clean(path);

  auto reader = open_ogg_opus_reader(open_read(path));
  // The outer check is for a failed open, the inner one for an open that succeeded but returned no
  // reader.
  ASSERT_TRUE(reader && *reader);
  // The reader has to leave out the skipped start as well: 1272 samples would be 26.5 ms, 960 are
  // 20 ms.
  EXPECT_EQ((*reader)->duration_ms(), 20u);
  auto window = decode_ogg_opus_window(**reader, 0, 20);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->size(), 960u);
}

TEST(RecordingWriter, LongerRecordingsDecodeToExactlyTheSamplesWritten) {
  // The counts sit on edges: 959 and 961 around one packet, 48,000 and 48,001 around one second,
  // and 47,687, whose last granule is 47,999, one short of a full second.
  for (std::size_t count : {1u, 959u, 961u, 47'687u, 48'000u, 48'001u, 150'000u}) {
    TempDir dir;
    const fs::path path = dir.path() / "r.ogg";
    const auto done = write_recording(path, speech_like(count, 3));
    EXPECT_EQ(done.samples, count);
    EXPECT_EQ(oracle_pcm_total(path), static_cast<std::int64_t>(count)) << count;
    // Pages 0 and 1 are headers, so page 2 must end at granule 48,000 and page 3 at 96,000. The
    // last page is left out of that loop because it ends on the remainder: 150,000 samples end at
    // 150,312.
    const auto pages = pages_of(path);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back().granule, count + 312) << count;
    EXPECT_EQ(page_flags(path, pages.back().offset) & 0x04, 0x04) << count;
    EXPECT_EQ(pages.back().end(), fs::file_size(path)) << count;
    // Periodic pages hold one second each.
    for (std::size_t i = 2; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].granule, 48'000 * (i - 1)) << count;
    expect_opusinfo_clean(path);
  }
}

// A constant signal has the same peak and average level, so these cases fix where the limit lies
// and not which measure is used. 32 is still quiet and 33 is not, for both signs.
TEST(RecordingWriter, TheVerdictFollowsTheLoudness) {
  struct Case {
    std::int16_t value;
    RecordingVerdict verdict;
  };
  const Case cases[] = {
      {0, RecordingVerdict::Quiet},  {32, RecordingVerdict::Quiet},  {-32, RecordingVerdict::Quiet},
      {33, RecordingVerdict::Sound}, {-33, RecordingVerdict::Sound}, {20'000, RecordingVerdict::Sound},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::vector<std::int16_t> samples(4'800, c.value);
    const auto done = write_recording(dir.path() / "r.ogg", samples);
    EXPECT_EQ(done.verdict, c.verdict) << c.value;
    // The verdict does not affect what is written: a quiet recording still counts all its samples.
    EXPECT_EQ(done.samples, 4'800u);
  }
}

TEST(RecordingWriter, APageGoesOutAtTheFiftiethPacketOfASecondAndNotBefore) {
  TempDir dir;
  const fs::path path = dir.path() / "r.ogg";
  auto writer = RecordingWriter::create(create_file(path), kNoCap);
  ASSERT_TRUE(writer);
  const auto samples = speech_like(2 * 48'000);
  const std::span<const std::int16_t> all(samples);

  // 49 whole packets are accepted but held in memory, so the file stays at its 96 header bytes. A
  // crash at this point would lose them.
  ASSERT_EQ(writer->write_samples(all.subspan(0, 49 * 960)).value(), 49u * 960);
  EXPECT_EQ(fs::file_size(path), 96u);
  ASSERT_EQ(writer->write_samples(all.subspan(49 * 960, 960)).value(), 960u);
  const auto grown = fs::file_size(path);
  ASSERT_GT(grown, 96u);
  EXPECT_EQ(writer->bytes_at_last_flush(), grown);
  // This counts samples taken in, and the page's granule below counts samples encoded. Both are
  // 48,000 here, because the 312 extra samples are added only to the last granule.
  EXPECT_EQ(writer->samples_at_last_flush(), 48'000u);
  const auto pages = pages_of(path);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].granule, 48'000u);
  EXPECT_EQ(pages[2].end(), grown);
  EXPECT_EQ(page_flags(path, pages[2].offset), 0x00);

  // 49 packets and 959 samples leave the fiftieth packet one sample short, so nothing is written.
  // The single sample that follows completes it and sends the page out.
  ASSERT_EQ(writer->write_samples(all.subspan(48'000, 49 * 960 + 959)).value(), 49u * 960 + 959);
  EXPECT_EQ(fs::file_size(path), grown);
  ASSERT_EQ(writer->write_samples(all.subspan(48'000 + 49 * 960 + 959, 1)).value(), 1u);
  EXPECT_GT(fs::file_size(path), grown);
  EXPECT_EQ(writer->finish().samples, 96'000u);
}

TEST(RecordingWriter, TheCapKeepsRoomForThePageAndALastPageOfTheSameSize) {
  // One second written without a cap gives the size of a page of 50 packets (all of one size at a
  // constant bit rate).
  TempDir probe_dir;
  const fs::path probe = probe_dir.path() / "probe.ogg";
  const auto samples = speech_like(3 * 48'000);
  write_recording(probe, std::span(samples).subspan(0, 48'000));
  const auto probe_pages = pages_of(probe);
  ASSERT_GE(probe_pages.size(), 3u);
  const std::uint64_t page = probe_pages[2].length;
  // A page is 27 header bytes, one length byte per packet and the packets themselves. With 80-byte
  // packets that is 27 + 50 + 4000 = 4077. One length byte is enough only for packets below 255
  // bytes.
  ASSERT_EQ((page - 27 - 50) % 50, 0u);
  const std::uint64_t packet = (page - 27 - 50) / 50;
  // The last page may hold 51 packets: the 50 held back and one more to carry the 312 samples of
  // delay. With 80-byte packets that is 4077 + 80 + 1 = 4158.
  const std::uint64_t last_page = page + packet + packet / 255 + 1;

  struct Case {
    std::uint64_t cap;
    std::size_t accepted;
    std::size_t periodic_pages;
  };
  // With those sizes the first cap is 96 + 4077 + 4158 = 8331. After one periodic page exactly
  // 4158 bytes are left, enough for the last page. One byte less and even the first periodic page
  // is held back, so writing stops at 48,000 samples.
  const Case cases[] = {
      {96 + page + last_page, 96'000, 1},     // the second second's page would leave no room
      {96 + page + last_page - 1, 48'000, 0},  // not even the first
      {96 + 2 * page + last_page, 144'000, 2},  // capped by the very last packet
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "r.ogg";
    auto writer = RecordingWriter::create(create_file(path), c.cap);
    ASSERT_TRUE(writer);
    auto accepted = writer->write_samples(samples);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, c.accepted) << c.cap;
    EXPECT_TRUE(writer->capped()) << c.cap;
    EXPECT_EQ(fs::file_size(path), 96 + c.periodic_pages * page) << c.cap;
    // Further samples are refused once capped.
    EXPECT_EQ(writer->write_samples(std::span(samples).subspan(0, 10)).value(), 0u);
    // Reaching the cap is not an error: finish() still writes the held packets and reports
    // success.
    const auto done = writer->finish();
    EXPECT_EQ(done.samples, c.accepted);
    EXPECT_FALSE(done.error.has_value());
    // The held-back packets go out only in the last page, which fits within the cap.
    const auto pages = pages_of(path);
    ASSERT_EQ(pages.size(), 2 + c.periodic_pages + 1) << c.cap;
    EXPECT_EQ(pages.back().granule, c.accepted + 312);
    EXPECT_LE(fs::file_size(path), c.cap);
    EXPECT_EQ(oracle_pcm_total(path), static_cast<std::int64_t>(c.accepted));
  }
}

TEST(RecordingWriter, AFileThatCannotTakeTheHeadersFailsTheCreation) {
  TempDir dir;
  const fs::path path = dir.path() / "r.ogg";
  spit(path, "");
  // The descriptor cannot be written to, so the failure comes from writing the header pages inside
  // create() and no writer is returned.
  auto writer = RecordingWriter::create(open_read(path), kNoCap);  // opened for reading only
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().kind_name(), "Io");
}

TEST(OpusCodec, FailuresNameTheFunctionAndTheCode) {
  // The codes -1 to -7 are libopus's own. Anything else, including success (0) and positive
  // values, is named Unknown.
  const std::pair<int, const char*> cases[] = {
      {-1, "BadArg"},        {-2, "BufferTooSmall"}, {-3, "InternalError"}, {-4, "InvalidPacket"},
      {-5, "Unimplemented"}, {-6, "InvalidState"},   {-7, "AllocFail"},     {-8, "Unknown"},
      {0, "Unknown"},        {3, "Unknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(opus_code_name(code), name) << code;
  EXPECT_EQ(opus_error_text("opus_decode_float", -4), "Error { function: \"opus_decode_float\", code: InvalidPacket }");
}

TEST(EstimatePageBytes, CountsHeaderLacingAndRoomForOneMorePacket) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::uint64_t extra;
    std::uint64_t bytes;
  };
  // A packet costs its size plus size / 255 + 1 length bytes, so 255 needs two. In the last row
  // 300 costs 302 and 10 costs 11, and each of the two extra packets is priced at 302 and not at
  // 11: 27 + 302 + 11 + 604 = 944.
  const Case cases[] = {
      {{}, 0, 27},
      {{}, 1, 28},
      {{80}, 0, 27 + 80 + 1},
      {{80}, 1, 27 + 80 + 1 + 81},
      {{255}, 0, 27 + 255 + 2},
      {{300, 10}, 2, 27 + 302 + 11 + 2 * 302},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> packets;
    // Passing a number to emplace_back makes a zero-filled packet of that length; only the sizes
    // matter to the estimate.
    for (auto s : c.sizes) packets.emplace_back(s);
    EXPECT_EQ(estimate_page_bytes(packets, c.extra), c.bytes);
  }
}

}  // namespace
}  // namespace tovel::voice::testing
