// Reading recordings back: opening and refusals, the decode window with its seeks and continuations,
// foreign files (stereo, long packets, another pre-skip, a second stream) and the down-mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "features/voice/ogg_opus/ogg_opus_reader.hpp"
#include "features/voice/ogg_opus/ogg_packet_reader.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;

// Opening has three outcomes: an error, a success holding no reader (a refusal), and a reader. The
// first two become exceptions that fail the test at once, so a caller can use the returned reader
// without checking it.
OggOpusReader open_ok(const fs::path& path) {
  auto reader = open_ogg_opus_reader(open_read(path));
  if (!reader) throw std::runtime_error(reader.error().message());
  if (!*reader) throw std::runtime_error("refused: " + path.string());
  return std::move(**reader);
}

// True when opening succeeded and yielded no reader. An error gives false, so a test that expects
// a refusal also fails when the open itself broke.
bool refused(const fs::path& path) {
  auto reader = open_ogg_opus_reader(open_read(path));
  return reader && !reader->has_value();
}

// The reader is passed by reference because it keeps its position, its held-back samples and its
// seek count between calls; the tests below depend on that carrying over.
std::vector<std::int16_t> window(OggOpusReader& reader, std::uint64_t from_ms, std::uint32_t window_ms) {
  auto out = decode_ogg_opus_window(reader, from_ms, window_ms);
  if (!out) throw std::runtime_error(out.error().message());
  return std::move(*out);
}

// The whole recording read in consecutive windows of `step_ms`.
std::vector<std::int16_t> read_all(OggOpusReader& reader, std::uint32_t step_ms) {
  std::vector<std::int16_t> all;
  // The duration is rounded up to whole milliseconds, so a final part of a millisecond still gets
  // a window. With 240,123 samples and a step of 1,000, the window starting at 5,000 ms returns
  // the last 123 samples.
  for (std::uint64_t from = 0; from < reader.duration_ms(); from += step_ms) {
    auto part = window(reader, from, step_ms);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// One unit of difference is allowed because two decoders may round a sample differently. Samples
// that are further off are counted and reported once rather than one failure each. The size check
// comes first because the loop indexes both vectors; when it fails it leaves this helper, not the
// calling test.
void expect_within_one(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t off = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::abs(int(got[i]) - int(want[i])) > 1) ++off;
  }
  EXPECT_EQ(off, 0u);
}

class RecordingFile : public ::testing::Test {
 protected:
  // The default name is the same for each call, so a second recording in one test needs its own
  // name or it replaces the first. The folder belongs to the fixture object, which gtest builds
  // anew for each test.
  fs::path record(std::size_t samples, std::string_view name = "r.ogg") {
    const fs::path path = dir.path() / std::string(name);
    write_recording(path, speech_like(samples, 2));
    return path;
  }
  TempDir dir;
};

// The first window costs one seek. The second starts at the sample where the first ended, so the
// reader must go on with the decoder as it stands, and the count stays at 1.
TEST_F(RecordingFile, ConsecutiveWindowsJoinWithoutASeek) {
  const fs::path path = record(3 * 48'000);
  OggOpusReader joined = open_ok(path);
  const auto first = window(joined, 0, 1'000);
  EXPECT_EQ(joined.seeks, 1u);
  const auto second = window(joined, 1'000, 1'000);
  EXPECT_EQ(joined.seeks, 1u);
  ASSERT_EQ(first.size(), 48'000u);
  ASSERT_EQ(second.size(), 48'000u);

  // A second reader decodes the same two seconds in one window. Exact equality is fair here: a
  // restart at the join would leave the decoder in another state and could change samples after
  // it.
  OggOpusReader whole = open_ok(path);
  const auto both = window(whole, 0, 2'000);
  ASSERT_EQ(both.size(), 96'000u);
  std::vector<std::int16_t> concatenated = first;
  concatenated.insert(concatenated.end(), second.begin(), second.end());
  EXPECT_EQ(concatenated, both);
}

TEST_F(RecordingFile, AWholeRecordingInWindowsMatchesAnIndependentDecoder) {
  // The extra 123 samples make the length a multiple of neither a 960-sample packet nor a
  // millisecond, so both the trimming of the last packet and the rounding of the duration are
  // exercised.
  const fs::path path = record(5 * 48'000 + 123);
  const auto oracle = oracle_decode(path);
  ASSERT_TRUE(oracle);
  ASSERT_EQ(oracle->size(), 5u * 48'000 + 123);
  // Window borders fall inside packets because of the 312 samples of pre-skip. A 1,000 ms window
  // ends at granule 48,312, which is 50 packets of 960 and 312 samples of the next; the other 648
  // must be held for the following window. The 60,000 ms step is longer than the recording and
  // covers the case of a single, overlong window.
  for (std::uint32_t step : {1'000u, 700u, 60'000u}) {
    OggOpusReader reader = open_ok(path);
    EXPECT_EQ(reader.duration_ms(), 5'003u);  // 240,123 samples rounded up to whole milliseconds
    const auto all = read_all(reader, step);
    expect_within_one(all, *oracle);
    EXPECT_EQ(reader.seeks, 1u) << step;
  }
}

TEST_F(RecordingFile, AWindowFarInSeeksToTheLastPageBeforeItsPreRoll) {
  const fs::path path = record(12 * 48'000);
  OggOpusReader reader = open_ok(path);
  const auto out = window(reader, 10'000, 500);
  EXPECT_EQ(out.size(), 24'000u);
  // The last page whose granule is at most 10 s × 48 + 312 − 3,840 = 476,472.
  std::uint64_t expected = 0;
  // Pages come in file order with rising granules, so the last match wins. The header pages carry
  // granule 0 and are left out, and a page without a granule has all bits set, which the upper
  // bound excludes.
  for (const auto& page : pages_of(path)) {
    if (page.granule != 0 && page.granule <= 476'472) expected = page.offset;
  }
  ASSERT_NE(expected, 0u);
  EXPECT_EQ(reader.seek_offset, expected);
  // After the pre-roll the decoder has settled: the window sounds as the full decode does.
  const auto oracle = oracle_decode(path);
  ASSERT_TRUE(oracle);
  // A decoder started mid-stream does not hold exactly the state of one that ran from the
  // beginning, so samples are not compared one by one. Instead the squared error must stay below a
  // thousandth of the signal's energy. The oracle's output has no pre-skip, so 10 s is its index
  // 480,000.
  double err = 0, energy = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double want = (*oracle)[480'000 + i];
    err += (out[i] - want) * (out[i] - want);
    energy += want * want;
  }
  EXPECT_LT(err, energy * 1e-3);

  // A window from 0 seeks to the audio start and drops the pre-skip.
  const auto start = window(reader, 0, 10);
  EXPECT_EQ(reader.seek_offset, reader.audio_start);
  expect_within_one(start, std::vector<std::int16_t>(oracle->begin(), oracle->begin() + 480));
}

TEST_F(RecordingFile, EmptyWindowsChangeNothing) {
  const fs::path path = record(2 * 48'000);
  OggOpusReader reader = open_ok(path);
  ASSERT_EQ(reader.duration_ms(), 2'000u);
  const auto first = window(reader, 0, 500);
  // Three kinds of empty window: no length, a start exactly at the end, and a start so large that
  // multiplying it by 48 would overflow 64 bits. Had one of them moved the reader, the window at
  // 500 ms would no longer continue the first and the seek count would rise to 2.
  EXPECT_TRUE(window(reader, 0, 0).empty());
  EXPECT_TRUE(window(reader, 2'000, 100).empty());
  EXPECT_TRUE(window(reader, std::numeric_limits<std::uint64_t>::max(), 100).empty());
  const auto second = window(reader, 500, 500);
  EXPECT_EQ(reader.seeks, 1u);
  EXPECT_EQ(second.size(), 24'000u);
  // The last window stops at the end of the data.
  EXPECT_EQ(window(reader, 1'990, 1'000).size(), 480u);
}

// With no audio page the last granule equals the pre-skip, so subtracting the one from the other
// gives a duration of zero instead of wrapping below it. Start and end of the audio both lie right
// after the two header pages.
TEST_F(RecordingFile, AHeadersOnlyRecordingOpensEmpty) {
  const fs::path path = record(0);
  OggOpusReader reader = open_ok(path);
  EXPECT_EQ(reader.audio_start, 96u);
  EXPECT_EQ(reader.audio_end, 96u);
  EXPECT_EQ(reader.last_granule, 312u);
  EXPECT_EQ(reader.duration_ms(), 0u);
  EXPECT_TRUE(window(reader, 0, 1'000).empty());
}

TEST_F(RecordingFile, GarbageAfterTheLastPageIsSteppedOver) {
  const fs::path path = record(48'000);
  const auto clean = [&] {
    OggOpusReader r = open_ok(path);
    return read_all(r, 1'000);
  }();
  for (std::size_t garbage : {10u, 130'614u, 400'000u}) {
    const fs::path dirty = dir.path() / ("dirty-" + std::to_string(garbage) + ".ogg");
    std::string bytes = slurp(path);
    // The filler runs through the letters a to w. It has no capital letter, so it cannot contain
    // the pattern "OggS" by chance and the search for the last page must pass over the whole of
    // it.
    for (std::size_t i = 0; i < garbage; ++i) bytes += static_cast<char>('a' + i % 23);
    spit(dirty, bytes);
    OggOpusReader reader = open_ok(dirty);
    EXPECT_EQ(reader.audio_end, fs::file_size(path)) << garbage;
    EXPECT_EQ(reader.duration_ms(), 1'000u) << garbage;
    EXPECT_EQ(read_all(reader, 1'000), clean) << garbage;
  }
}

TEST_F(RecordingFile, ARecordingCutShortReadsUpToItsLastWholePage) {
  const fs::path path = record(3 * 48'000);
  const auto pages = pages_of(path);
  ASSERT_EQ(pages.size(), 6u);  // two headers, two periodic pages, the last page
  std::string bytes = slurp(path);
  // Ten bytes are less than the 27-byte fixed page header, so pages[4] is no longer a page. The
  // last whole one is pages[3], the second audio page, which ends at granule 96,000.
  bytes.resize(pages[4].offset + 10);  // into the third second's page
  spit(path, bytes);
  OggOpusReader reader = open_ok(path);
  EXPECT_EQ(reader.last_granule, 96'000u);
  // Granules count the pre-skip too, so 96,000 leaves 95,688 samples to hear, although three
  // seconds were asked for.
  EXPECT_EQ(window(reader, 0, 3'000).size(), 96'000u - 312);
}

TEST_F(RecordingFile, OpeningRefusesWhatIsNotARecordingItCanRead) {
  const auto valid = opus_head();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> head;
    bool refused;
  };
  // Copies the valid header and changes one byte, so each case differs from a good file in a
  // single respect. In the header, byte 8 is the version, 9 the channel count and 18 the mapping
  // family.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto h = valid;
    h[at] = value;
    return h;
  };
  // The upper four bits of the version mark incompatible changes, so 15 still opens and 16 does
  // not. The files have no audio page; the "valid" row shows that this alone is no reason to
  // refuse.
  const Case cases[] = {
      {"valid", valid, false},
      {"18 bytes", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1), true},
      {"version 15", with(8, 15), false},
      {"version 16", with(8, 16), true},
      {"two channels", with(9, 2), false},
      {"three channels", with(9, 3), true},
      {"no channels", with(9, 0), true},
      {"mapping family 1", with(18, 1), true},
      {"not OpusHead", with(4, 'X'), true},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / (std::string(c.name) + ".ogg");
    {
      // The builder lives in its own block so that it is gone before the file is opened for
      // reading.
      StreamBuilder b(path, 1);
      b.head(c.head);
      b.tags();
    }
    EXPECT_EQ(refused(path), c.refused) << c.name;
  }
}

TEST_F(RecordingFile, OpeningRefusesABrokenFirstPageAndAnImplausibleLength) {
  const fs::path good = record(960);
  std::string bytes = slurp(good);
  bytes[22] ^= 0x01;  // page 0's checksum
  spit(dir.path() / "crc.ogg", bytes);
  EXPECT_TRUE(refused(dir.path() / "crc.ogg"));
  spit(dir.path() / "text.ogg", "just some words\n");
  EXPECT_TRUE(refused(dir.path() / "text.ogg"));
  // A file without any page is a refusal for the opener, though the packet reader reports an error
  // for one.
  spit(dir.path() / "empty.ogg", "");
  EXPECT_TRUE(refused(dir.path() / "empty.ogg"));

  // One audio page of 27 + 1 + 80 bytes may claim at most 5,760 samples per byte.
  const std::vector<std::uint8_t> packet(80, 0x55);
  // The limit is 108 × 5,760 = 622,080 samples plus the 312 of pre-skip. A claim of 622,392 still
  // opens, and one sample more is refused. The packet's content plays no part, as the test does
  // not decode a window.
  for (std::uint64_t extra : {0u, 1u}) {
    const std::uint64_t claim = 312 + 108 * 5'760 + extra;
    const fs::path path = dir.path() / ("claim" + std::to_string(extra) + ".ogg");
    {
      StreamBuilder b(path, 3);
      b.head(opus_head());
      b.tags();
      b.packet(packet, claim, PacketMark::EndStream);
    }
    EXPECT_EQ(refused(path), extra == 1) << claim;
  }
}

// The audio packets of one of our recordings.
std::vector<std::vector<std::uint8_t>> packets_of(const fs::path& path) {
  // Reading starts at byte 96, after the two header pages, and has no upper limit. An error ends
  // the loop just as the end of the file does, so a short result can mean either. The packet
  // reader gets the bare descriptor, which must stay open until the loop is done.
  UniqueFd fd = open_read(path);
  OggPacketReader reader(fd.get(), 96, ~std::uint64_t{0});
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    auto p = reader.next_packet();
    if (!p || !*p) break;
    out.push_back(std::move((*p)->data));
  }
  return out;
}

TEST_F(RecordingFile, AnEmptyPacketDecodesAsALostPacket) {
  const auto packets = packets_of(record(3 * 960));
  ASSERT_GE(packets.size(), 3u);
  const fs::path path = dir.path() / "gap.ogg";
  {
    StreamBuilder b(path, 8);
    b.head(opus_head());
    b.tags();
    b.packet(packets[0], 960, PacketMark::EndPage);
    b.packet({}, 960 + 5'760, PacketMark::None);  // concealed: 120 ms
    b.packet(packets[1], 960 + 5'760 + 960, PacketMark::EndStream);
  }
  OggOpusReader reader = open_ok(path);
  const auto out = window(reader, 0, 1'000);
  // The empty packet must fill its 5,760 samples for the total to come out at 7,368; if it were
  // skipped, only 1,608 would be left.
  EXPECT_EQ(out.size(), 960u + 5'760 + 960 - 312);
}

TEST_F(RecordingFile, AHugeWindowOrClaimReservesABoundedOutput) {
  // 1 s of audio and a last page that claims as many samples as the plausibility test allows.
  const fs::path source = record(48'000);
  const auto packets = packets_of(source);
  const fs::path path = dir.path() / "claim.ogg";
  const std::uint64_t audio_bytes = fs::file_size(source) - 96;
  {
    StreamBuilder b(path, 4);
    b.head(opus_head());
    b.tags();
    // The one-second source has 51 packets: 48,000 samples plus 312 of pre-skip, in steps of 960.
    // The first 50 fill a page with true granules, and the last goes on a page of its own with the
    // inflated claim.
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
      b.packet(packets[i], 960 * (i + 1), i + 1 == 50 ? PacketMark::EndPage : PacketMark::None);
    }
    b.packet(packets.back(), 312 + 5'000 * audio_bytes, PacketMark::EndStream);
  }
  OggOpusReader reader = open_ok(path);
  ASSERT_GT(reader.last_granule, 1'000'000'000u / 1'000);
  // The largest window in milliseconds, times 48, no longer fits 32 bits. Neither this length nor
  // the claimed granule may decide how much memory is reserved.
  auto out = decode_ogg_opus_window(reader, 0, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(out) << out.error().message();
  // The size follows from what was decoded, 51 × 960 − 312 = 48,648 samples. The capacity may
  // reach twice the reserve because a vector that outgrows its reservation can double.
  EXPECT_EQ(out->size(), packets.size() * 960 - 312);
  EXPECT_LE(out->capacity(), kWindowReserveSamples * 2);
}

// Rewrites the pre-skip of the identification header on page 0 and the page's checksum.
void set_pre_skip(const fs::path& path, std::uint16_t pre_skip) {
  std::string bytes = slurp(path);
  const std::size_t body = 27 + static_cast<std::uint8_t>(bytes[26]);
  bytes[body + 10] = static_cast<char>(pre_skip & 0xFF);
  bytes[body + 11] = static_cast<char>(pre_skip >> 8);
  const auto pages = pages_of(path);
  std::string page = bytes.substr(0, pages.at(0).length);
  // The checksum is computed with its own field set to zero, then written back low byte first.
  // Without this step the changed page would fail its checksum and the file would be refused.
  page.replace(22, 4, std::string(4, '\0'));
  const std::uint32_t crc = ogg_page_crc({std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size())});
  for (int i = 0; i < 4; ++i) bytes[22 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
  spit(path, bytes);
}

TEST_F(RecordingFile, AForeignStereoFileIsReadAsTheMeanOfItsChannels) {
  // Stereo at 44.1 kHz, 60 ms packets, and a pre-skip of its own.
  std::vector<std::int16_t> stereo;
  const auto left = speech_like(44'100 * 2, 1);
  const auto right = speech_like(44'100 * 2, 4);
  // The right channel is another signal, inverted and halved, so the mean differs from either
  // channel. Reading just one of them, or adding without dividing, would not match the oracle.
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo.push_back(left[i]);
    stereo.push_back(static_cast<std::int16_t>(-right[i] / 2));
  }
  const fs::path wav = dir.path() / "in.wav";
  const fs::path path = dir.path() / "foreign.opus";
  write_wav(wav, stereo, 2, 44'100);
  // Needs the opusenc program; without it the test fails rather than being skipped. Packets of 60
  // ms hold 2,880 samples, three times those of the recordings above.
  const auto enc = run_command("opusenc --quiet --framesize 60 --serial 99 " + shell_quote(wav.string()) + " " +
                               shell_quote(path.string()));
  ASSERT_EQ(enc.status, 0) << enc.output;
  set_pre_skip(path, 1'000);

  OggOpusReader reader = open_ok(path);
  EXPECT_EQ(reader.channels, 2);
  EXPECT_EQ(reader.pre_skip, 1'000u);
  const auto oracle = oracle_decode(path);
  ASSERT_TRUE(oracle);
  EXPECT_EQ(static_cast<std::int64_t>(reader.last_granule - reader.pre_skip), oracle_pcm_total(path));
  expect_within_one(read_all(reader, 1'000), *oracle);
  // And from the middle, after a seek.
  OggOpusReader again = open_ok(path);
  EXPECT_EQ(window(again, 1'000, 300).size(), 14'400u);
}

TEST_F(RecordingFile, PagesOfAnotherStreamInterleavedAreSkipped) {
  const fs::path ours = record(2 * 48'000 + 500);
  std::vector<std::int16_t> mono = speech_like(48'000 * 3, 5);
  const fs::path wav = dir.path() / "other.wav";
  const fs::path theirs = dir.path() / "other.opus";
  write_wav(wav, mono, 1, 48'000);
  const auto enc = run_command("opusenc --quiet --serial 12345 " + shell_quote(wav.string()) + " " +
                               shell_quote(theirs.string()));
  ASSERT_EQ(enc.status, 0) << enc.output;

  const auto a = pages_of(ours);
  const auto b = pages_of(theirs);
  ASSERT_GT(b.size(), 3u);
  const std::string a_bytes = slurp(ours), b_bytes = slurp(theirs);
  std::string mixed;
  // Whole pages are copied, so their checksums stay valid. Ours goes first in each pair, which
  // makes our header the first page in the file. Once the shorter stream runs out, the rest of the
  // longer one follows.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) mixed += a_bytes.substr(a[i].offset, a[i].length);
    if (i < b.size()) mixed += b_bytes.substr(b[i].offset, b[i].length);
  }
  const fs::path path = dir.path() / "mixed.ogg";
  spit(path, mixed);

  OggOpusReader plain = open_ok(ours);
  OggOpusReader reader = open_ok(path);
  EXPECT_EQ(reader.duration_ms(), plain.duration_ms());
  EXPECT_EQ(read_all(reader, 1'000), read_all(plain, 1'000));
  // Fresh readers make the window at 1,500 ms start with a seek, so the search for a page also has
  // to tell the two streams apart.
  OggOpusReader seeking = open_ok(path);
  OggOpusReader seeking_plain = open_ok(ours);
  EXPECT_EQ(window(seeking, 1'500, 400), window(seeking_plain, 1'500, 400));
}

TEST(DownmixSample, RoundsHalvesAwayFromZeroAndLimits) {
  struct Case {
    std::vector<float> frame;
    std::int16_t sample;
  };
  // The mean is taken first, then scaled by 32,768, rounded and limited. So 1.0 would give 32,768
  // and is held at 32,767, while −1.0 fits exactly; 0.25 and 0.75 average to 0.5, which gives
  // 16,384.
  const Case cases[] = {
      {{1.0f}, 32'767},
      {{-1.0f}, -32'768},
      {{2.0f}, 32'767},
      {{0.5f / 32'768}, 1},
      {{-0.5f / 32'768}, -1},
      {{0.49f / 32'768}, 0},
      {{0.25f, 0.75f}, 16'384},
      {{1.0f, -1.0f}, 0},
      {{3.0f / 32'768, 0.0f}, 2},  // a mean of 1.5 rounds away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_sample(c.frame), c.sample) << c.frame[0];
}

TEST(TakeWindowSamples, KeepsWhatFallsInsideAndHoldsBackWhatFollows) {
  // The samples begin at position s0 and the window runs from start up to, not including, end. In
  // the second case samples 0 to 2 lie before 103 and are dropped, 3 to 5 are output, and 6 to 9
  // wait as pending from position 106.
  struct Case {
    std::uint64_t s0, start, end;
    std::size_t already;  // samples in the output before the call
    std::vector<std::int16_t> output;
    std::vector<std::int16_t> pending;
    std::uint64_t pending_start;
  };
  // Samples 0..9 carry their own index.
  const Case cases[] = {
      {100, 100, 110, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 0},
      {100, 103, 106, 0, {3, 4, 5}, {6, 7, 8, 9}, 106},
      {100, 90, 105, 10, {0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, 105},
      {100, 80, 90, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100},  // all after the window
      {100, 120, 130, 0, {}, {}, 0},                             // all before it
      {100, 100, 110, 8, {0, 1}, {}, 0},                          // the output is nearly full
  };
  std::vector<std::int16_t> samples(10);
  for (int i = 0; i < 10; ++i) samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i);
  for (const auto& c : cases) {
    OggOpusReader reader;
    // The filler is −1, a value no sample has. It also counts towards the window's length: with 8
    // of 10 samples already there, just two more are taken and the others are dropped, not held
    // back.
    std::vector<std::int16_t> output(c.already, -1);
    take_window_samples(reader, samples, c.s0, c.start, c.end, output);
    EXPECT_EQ(std::vector<std::int16_t>(output.begin() + static_cast<std::ptrdiff_t>(c.already), output.end()), c.output)
        << c.start << ".." << c.end;
    EXPECT_EQ(reader.pending, c.pending) << c.start << ".." << c.end;
    // The start position has a meaning only while samples are pending, so it is not checked for
    // the other cases.
    if (!c.pending.empty()) {
      EXPECT_EQ(reader.pending_start, c.pending_start) << c.start;
    }
  }
}

}  // namespace
}  // namespace tovel::voice::testing
