/*
 * Builds checksummed Ogg pages from packets and finds and validates such pages again. On the
 * reading side, read_ogg_page_at answers with an empty optional for bytes that are not a whole
 * valid page and with an error when a read fails; find_next_ogg_page scans for the capture pattern
 * and hands candidates to it. On the writing side, write_packet gathers lacing values and body
 * bytes across calls, and write_page turns them into one page. Both sides compute the checksum
 * with its own header field set to zero.
 */
#include "features/voice/ogg_opus/ogg_page.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "features/voice/ogg_opus/file_io.hpp"

namespace tovel::voice {

namespace {

constexpr std::size_t kHeaderBytes = 27;
constexpr std::uint64_t kSearchChunk = 16'384;
constexpr std::array<std::uint8_t, 4> kCapture = {'O', 'g', 'g', 'S'};

// Entry i is the register after the byte i has been shifted through bit by bit. For i = 1, seven
// shifts give 0x80000000 and the eighth drops that bit and leaves the polynomial, so table[1] is
// 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// Ogg integers are stored least significant byte first; assembling them by shifts gives the same
// value on a host of either byte order.
std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t ogg_page_crc(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::uint32_t crc = 0;
  for (auto piece : pieces) {
    for (std::uint8_t byte : piece) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
  }
  return crc;
}

Result<std::optional<OggPage>> read_ogg_page_at(int fd, std::uint64_t offset, std::uint64_t limit) {
  // Written as subtractions so that offsets near 2^64 cannot wrap past the limit.
  if (offset > limit || limit - offset < kHeaderBytes) return std::optional<OggPage>();
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (auto r = read_exact_at(fd, offset, header); !r) return std::unexpected(std::move(r.error()));
  if (!std::equal(kCapture.begin(), kCapture.end(), header.begin()) || header[4] != 0) {
    return std::optional<OggPage>();
  }
  // The lacing table has one byte per segment, so a page has at most 255 segments and 255 × 255 =
  // 65,025 body bytes. That bounds the allocations below whatever the file holds.
  const std::size_t segments = header[26];
  if (limit - offset - kHeaderBytes < segments) return std::optional<OggPage>();
  std::vector<std::uint8_t> lacing(segments);
  if (auto r = read_exact_at(fd, offset + kHeaderBytes, lacing); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t body_length = 0;
  for (std::uint8_t v : lacing) body_length += v;
  // The subtraction cannot wrap, because the two checks before it have shown that header and
  // lacing fit below the limit.
  if (limit - offset - kHeaderBytes - segments < body_length) return std::optional<OggPage>();
  OggPage page;
  page.body.resize(body_length);
  if (auto r = read_exact_at(fd, offset + kHeaderBytes + segments, page.body); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const std::uint32_t stored = load_u32(&header[22]);
  // The stored checksum must be read before this, since the field has to be zero for the
  // computation.
  std::fill(header.begin() + 22, header.begin() + 26, std::uint8_t{0});
  if (ogg_page_crc({header, lacing, page.body}) != stored) return std::optional<OggPage>();
  page.offset = offset;
  page.length = kHeaderBytes + segments + body_length;
  page.granule = load_u64(&header[6]);
  page.serial = load_u32(&header[14]);
  return std::optional<OggPage>(std::move(page));
}

Result<std::optional<OggPageMark>> find_next_ogg_page(int fd, std::uint64_t from, std::uint64_t before,
                                                      std::uint64_t limit) {
  std::vector<std::uint8_t> chunk;
  for (;;) {
    if (before <= from) return std::optional<OggPageMark>();
    // Starting at or past the limit gives an empty chunk, which ends the search at the c < 4 test
    // below.
    const std::uint64_t c = from >= limit ? 0 : std::min(limit - from, kSearchChunk);
    chunk.resize(c);
    if (auto r = read_exact_at(fd, from, chunk); !r) return std::unexpected(std::move(r.error()));
    for (std::uint64_t i = 0; i + 4 <= c; ++i) {
      if (from + i >= before) break;
      if (std::memcmp(&chunk[i], kCapture.data(), 4) != 0) continue;
      // The pattern can also occur inside packet data, so a match counts once the whole page
      // passes its checksum; otherwise the scan goes on one byte later.
      auto page = read_ogg_page_at(fd, from + i, limit);
      if (!page) return std::unexpected(std::move(page.error()));
      if (*page) {
        return std::optional<OggPageMark>(OggPageMark{(*page)->offset, (*page)->length, (*page)->granule, (*page)->serial});
      }
    }
    // The next chunk starts 3 bytes before the end of this one, so a pattern split between two
    // chunks is still seen: a full chunk from 0 tests starts 0 to 16,380 and the next begins at
    // 16,381. Near the limit, a chunk of 10 bytes is followed by one of 3, which stops the loop.
    if (c < 4 || from + c - 3 >= before) return std::optional<OggPageMark>();
    from = from + c - 3;
  }
}

Result<void> OggPageWriter::write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                         PacketMark mark) {
  if (ended_) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::InvalidInput, "the stream's last page was already written")));
  }
  // L / 255 full segments and one shorter final segment (0 bytes for a multiple of 255).
  const std::size_t full = packet.size() / 255;
  // A packet of 600 bytes gives segments of 255, 255 and 90; one of 510 gives 255, 255 and 0. A
  // reader knows the end of a packet by a value below 255.
  for (std::size_t s = 0; s <= full; ++s) {
    if (lacing_.size() == 255) {
      const bool mid_packet = s > 0;
      if (auto r = write_page(false); !r) return r;
      // Set after write_page, which still needs the old value for the page it writes. With s = 0
      // the full page ended exactly between two packets, so the new one starts fresh.
      continues_ = mid_packet;
    }
    const std::size_t begin = s * 255;
    const std::size_t size = s < full ? 255 : packet.size() - begin;
    lacing_.push_back(static_cast<std::uint8_t>(size));
    body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(begin),
                 packet.begin() + static_cast<std::ptrdiff_t>(begin + size));
  }
  // Assigned after the last segment, so a page filled in mid-packet keeps the position of an
  // earlier packet that ended on it, or kNoGranule if none did.
  page_granule_ = granule;
  if (mark == PacketMark::None) return {};
  auto r = write_page(mark == PacketMark::EndStream);
  continues_ = false;
  return r;
}

Result<void> OggPageWriter::write_page(bool last) {
  std::vector<std::uint8_t> page(kHeaderBytes + lacing_.size() + body_.size());
  std::memcpy(page.data(), kCapture.data(), 4);
  page[4] = 0;
  page[5] = static_cast<std::uint8_t>((continues_ ? 0x01 : 0) | (sequence_ == 0 ? 0x02 : 0) | (last ? 0x04 : 0));
  store_u64(&page[6], page_granule_);
  store_u32(&page[14], serial_);
  store_u32(&page[18], sequence_);
  page[26] = static_cast<std::uint8_t>(lacing_.size());
  std::copy(lacing_.begin(), lacing_.end(), page.begin() + kHeaderBytes);
  std::copy(body_.begin(), body_.end(), page.begin() + static_cast<std::ptrdiff_t>(kHeaderBytes + lacing_.size()));
  // Has to follow all other fields; bytes 22 to 25 are still zero from the vector's
  // initialisation, as the checksum requires.
  store_u32(&page[22], ogg_page_crc({page}));
  if (auto r = write_all(fd_, page); !r) return r;
  // Reached after a successful write; on failure the sequence number, lacing and body stay as they
  // were.
  ++sequence_;
  ended_ = last;
  page_granule_ = kNoGranule;
  lacing_.clear();
  body_.clear();
  return {};
}

}  // namespace tovel::voice
