// Ogg pages (RFC 3533) over an open file: the checksum, reading and finding a page at an offset, and
// the page writer that lays packets out into pages. Recordings are written and read through these.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::voice {

// A granule position of all ones: no packet ends on the page.
inline constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};
// Two pages of the largest possible size (27 + 255 + 255 × 255 bytes each).
inline constexpr std::uint64_t kTwoLargestPages = 130'614;

// Ogg's CRC-32 (polynomial 0x04C11DB7, initial value 0, no reflection, no final inversion) of the
// concatenation of the pieces.
std::uint32_t ogg_page_crc(std::initializer_list<std::span<const std::uint8_t>> pieces);

struct OggPage {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // header, lacing values and body
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint8_t> body;  // all packet data of the page, lacing not applied

  std::uint64_t end() const { return offset + length; }
};

// Where a page was found, without its body.
struct OggPageMark {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;

  std::uint64_t end() const { return offset + length; }
};

// The valid page whose capture pattern starts at `offset`, reading no byte at or beyond `limit`;
// nothing when the bytes there are not a whole page with a matching checksum.
Result<std::optional<OggPage>> read_ogg_page_at(int fd, std::uint64_t offset, std::uint64_t limit);

// The first valid page whose capture pattern starts in [from, before), searched in overlapping
// chunks of 16,384 bytes; pages are read up to `limit`.
Result<std::optional<OggPageMark>> find_next_ogg_page(int fd, std::uint64_t from, std::uint64_t before,
                                                      std::uint64_t limit);

enum class PacketMark : std::uint8_t {
  None,         // the packet may share its page with the next one
  EndPage,      // the page is written after this packet
  EndStream,    // as EndPage, and the page carries the last-page flag
};

// Lays packets out into pages of one logical stream and writes each page to the file as it is
// completed (sequentially, at the file's current offset).
class OggPageWriter {
 public:
  OggPageWriter(int fd, std::uint32_t serial) : fd_(fd), serial_(serial) {}

  // `granule` is the position of the packet's last sample; a page carries that of the last packet
  // ending on it.
  Result<void> write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule, PacketMark mark);

  std::uint32_t pages_written() const { return sequence_; }

 private:
  Result<void> write_page(bool last);

  int fd_;
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  bool continues_ = false;  // the page being built begins with the rest of a packet
  bool ended_ = false;      // a page with the last-page flag was written
  std::uint64_t page_granule_ = kNoGranule;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
};

}  // namespace tovel::voice
