// Ogg pages: the checksum, reading a page at an offset, finding the next page, and the page writer's
// layout read back through the packet reader.
#include <gtest/gtest.h>

#include <string>

#include "features/voice/ogg_opus/ogg_packet_reader.hpp"
#include "features/voice/ogg_opus/ogg_page.hpp"
#include "support.hpp"

namespace tovel::voice::testing {
namespace {

namespace fs = std::filesystem;

// Reads two digits per byte; a single digit left at the end is ignored, and a pair that does not
// start with a hex digit makes stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The first page of every recording, as an outside reference.
const std::string kPageZero = from_hex("4f67675300020000000000000000d4916b2c000000007aad25e101134f707573486561640101380180bb0000000000");

// The view does not own the bytes, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OggPageCrc, MatchesTheChecksumOfAReferencePage) {
  std::string zeroed = kPageZero;
  // The checksum field, bytes 22 to 25, counts as zero while the sum is computed, so it is cleared
  // first.
  zeroed.replace(22, 4, std::string(4, '\0'));
  EXPECT_EQ(ogg_page_crc({bytes_of(zeroed)}), 0xE125AD7Au);
  // Pieces are checksummed as their concatenation.
  const std::string a = zeroed.substr(0, 10), b = zeroed.substr(10);
  // The sum must carry over from one piece to the next, so that a header and a body held apart can
  // be checked without joining them. No pieces at all give the starting value, 0.
  EXPECT_EQ(ogg_page_crc({bytes_of(a), bytes_of(b)}), 0xE125AD7Au);
  EXPECT_EQ(ogg_page_crc({}), 0u);
}

TEST(ReadOggPageAt, ReadsOnlyWholePagesWithTheirChecksum) {
  struct Case {
    const char* name;
    std::size_t change_at;  // byte to flip, or npos
    std::uint64_t prefix;   // garbage bytes before the page
    std::uint64_t offset;
    std::int64_t limit_delta;  // limit = file length + delta
    bool found;
  };
  const std::size_t none = std::string::npos;
  // The page is 47 bytes: 27 of fixed header, one lacing value and 19 of body. A limit 21 short
  // leaves 26 bytes, one less than the fixed header, and a limit one short cuts the body. Flipping
  // byte 40 damages the body, which begins at byte 28.
  const Case cases[] = {
      {"valid", none, 0, 0, 0, true},
      {"valid after garbage", none, 5, 5, 0, true},
      {"wrong offset", none, 5, 4, 0, false},
      {"checksum byte", 22, 0, 0, 0, false},
      {"body byte", 40, 0, 0, 0, false},
      {"capture pattern", 0, 0, 0, 0, false},
      {"version", 4, 0, 0, 0, false},
      {"limit cuts the body", none, 0, 0, -1, false},
      {"limit cuts the header", none, 0, 0, -21, false},
      {"offset past the limit", none, 0, 100, 0, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string bytes = std::string(c.prefix, 'x') + kPageZero;
    if (c.change_at != none) bytes[c.prefix + c.change_at] ^= 0x01;
    spit(dir.path() / "f", bytes);
    UniqueFd fd = open_read(dir.path() / "f");
    auto page = read_ogg_page_at(fd.get(), c.offset, static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + c.limit_delta));
    // Finding no page is a success with an empty value, even for an offset past the limit; an
    // error is kept for a failed read.
    ASSERT_TRUE(page) << c.name;
    ASSERT_EQ(page->has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ((*page)->offset, c.offset);
      EXPECT_EQ((*page)->length, 47u);
      EXPECT_EQ((*page)->granule, 0u);
      EXPECT_EQ((*page)->serial, 0x2C6B91D4u);
      EXPECT_EQ((*page)->body.size(), 19u);
    }
  }
}

TEST(FindNextOggPage, FindsAPatternAcrossChunksAndPassesOverBadCandidates) {
  struct Case {
    std::uint64_t page_at;
    std::uint64_t from;
    std::int64_t before_delta;  // before = page_at + delta
    bool found;
  };
  // The start of the page must lie at or after `from` and strictly before `before`. Hence a delta
  // of 1 still admits a page at page_at and a delta of 0 does not. At 16,382 two bytes of the
  // pattern fall on each side of the chunk border, at 16,381 three and one.
  const Case cases[] = {
      {16'382, 0, 1, true},     // "OggS" straddles the first two chunks
      {16'381, 0, 1, true},
      {40'000, 0, 1, true},     // two chunks on
      {40'000, 39'999, 1, true},
      {40'000, 40'001, 100, false},  // starts before `from`
      {40'000, 0, 0, false},         // starts at `before`
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string bytes(c.page_at, 'z');
    // A candidate that fails its checksum comes first.
    std::string broken = kPageZero;
    // The flipped bit is in the body, so the capture pattern still matches and the checksum is
    // what rules the candidate out. It overwrites filler of the same length, which leaves the real
    // page at page_at.
    broken[30] ^= 0x10;
    bytes.replace(100, broken.size(), broken);
    bytes += kPageZero + std::string(50, 'z');
    spit(dir.path() / "f", bytes);
    UniqueFd fd = open_read(dir.path() / "f");
    // `before` bounds where a page may start, not where it may end: the page reaches well past
    // page_at + 1, and the last argument, the file's length, is what it has to fit into.
    auto mark = find_next_ogg_page(fd.get(), c.from, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.page_at) + c.before_delta), bytes.size());
    ASSERT_TRUE(mark);
    ASSERT_EQ(mark->has_value(), c.found) << c.page_at << " from " << c.from;
    if (c.found) {
      EXPECT_EQ((*mark)->offset, c.page_at);
      EXPECT_EQ((*mark)->end(), c.page_at + 47);
    }
  }
}

// The same size and seed give the same bytes, so the expected packet can be rebuilt when it is
// read back. The step of 7 repeats after 256 bytes, not after 255, so segments lost or swapped
// would show.
std::vector<std::uint8_t> packet_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  return p;
}

TEST(OggPageWriter, PacketsOfEverySizeComeBackWhole) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  // A packet ends with a lacing value below 255, so 255 bytes need the values 255 and 0, and an
  // empty packet needs one 0. A page holds at most 255 values: 70,000 bytes take 275 of them and
  // 300 small packets take 300, so both run on to a second page.
  const Case cases[] = {
      {"empty packet", {0}},
      {"exactly one segment", {255}},
      {"around a segment", {254, 255, 256, 510}},
      {"over many pages", {70'000, 3}},
      {"over 255 lacing values", std::vector<std::size_t>(300, 20)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "f.ogg";
    {
      StreamBuilder b(path, 77);
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        b.packet(packet_of(c.sizes[i], static_cast<std::uint8_t>(i)), 1000 + i,
                 i + 1 == c.sizes.size() ? PacketMark::EndStream : PacketMark::None);
      }
    }
    UniqueFd fd = open_read(path);
    OggPacketReader reader(fd.get(), 0, ~std::uint64_t{0});
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto packet = reader.next_packet();
      ASSERT_TRUE(packet && *packet) << c.name << " packet " << i;
      EXPECT_EQ((*packet)->data, packet_of(c.sizes[i], static_cast<std::uint8_t>(i))) << c.name << " packet " << i;
      EXPECT_EQ((*packet)->serial, 77u);
    }
    // The end of the file after the last packet is a success without a packet, not an error.
    auto end = reader.next_packet();
    ASSERT_TRUE(end) << c.name;
    EXPECT_FALSE(end->has_value()) << c.name;

    // Each page carries the granule of the last packet ending on it (none: all ones); pages after
    // the first begin with the rest of a packet exactly when the one before ended inside it.
    const auto pages = pages_of(path);
    ASSERT_FALSE(pages.empty());
    // Flag 0x02 marks the first page of a stream and 0x04 the last.
    EXPECT_EQ(page_flags(path, 0) & 0x02, 0x02) << c.name;
    EXPECT_EQ(page_flags(path, pages.back().offset) & 0x04, 0x04) << c.name;
    EXPECT_EQ(pages.back().granule, 1000 + c.sizes.size() - 1) << c.name;
    std::uint64_t body_total = 0;
    for (const auto& p : pages) body_total += p.body.size();
    std::uint64_t expected_total = 0;
    for (auto s : c.sizes) expected_total += s;
    // Lacing values belong to the header, so the bodies must add up to the packet sizes exactly,
    // with nothing lost or padded at page borders.
    EXPECT_EQ(body_total, expected_total) << c.name;
  }
}

TEST(OggPageWriter, APageOnWhichNoPacketEndsCarriesNoGranule) {
  TempDir dir;
  const fs::path path = dir.path() / "f.ogg";
  {
    StreamBuilder b(path, 5);
    b.packet(packet_of(70'000, 1), 4242, PacketMark::EndStream);
  }
  const auto pages = pages_of(path);
  // The first page takes 255 × 255 = 65,025 bytes and the second the remaining 4,975. The packet
  // ends on the second, so that page alone has its granule, and its flag 0x01 says that it
  // continues a packet.
  ASSERT_EQ(pages.size(), 2u);  // 255 full segments, then the rest
  EXPECT_EQ(pages[0].granule, kNoGranule);
  EXPECT_EQ(page_flags(path, pages[0].offset), 0x02);
  EXPECT_EQ(pages[1].granule, 4242u);
  EXPECT_EQ(page_flags(path, pages[1].offset), 0x01 | 0x04);
}

TEST(OggPacketReader, AfterAResetDropsTheRestOfAPacketItDidNotSeeBegin) {
  TempDir dir;
  const fs::path path = dir.path() / "f.ogg";
  {
    StreamBuilder b(path, 9);
    b.packet(packet_of(70'000, 1), 100, PacketMark::None);
    b.packet(packet_of(10, 2), 200, PacketMark::EndStream);
  }
  const auto pages = pages_of(path);
  ASSERT_EQ(pages.size(), 2u);
  UniqueFd fd = open_read(path);
  OggPacketReader reader(fd.get(), 0, ~std::uint64_t{0});
  // The second page opens with the last 4,975 bytes of the first packet. After a jump there the
  // reader has not seen that packet's beginning, and handing on the fragment would give the
  // decoder a broken packet. The first result must therefore be the 10-byte one.
  reader.reset(pages[1].offset);
  auto packet = reader.next_packet();
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->data, packet_of(10, 2));
  EXPECT_EQ((*packet)->granule, 200u);
  EXPECT_TRUE((*packet)->last_on_page);
}

// Bytes without a single page are told apart from a stream that has ended: the first is an error,
// the second an empty result. The exact message is part of what is checked.
TEST(OggPacketReader, AFileWithoutAnyPageIsAnError) {
  TempDir dir;
  spit(dir.path() / "f", std::string(1000, 'q'));
  UniqueFd fd = open_read(dir.path() / "f");
  OggPacketReader reader(fd.get(), 0, ~std::uint64_t{0});
  auto packet = reader.next_packet();
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().message(), "io error: NoCapturePatternFound");
}

}  // namespace
}  // namespace tovel::voice::testing
