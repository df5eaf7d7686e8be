// Packets out of the pages of an Ogg file, read forward from a position. Pages that do not check
// out are skipped by searching for the next capture pattern; after a reset the reader accepts a
// stream met in its middle and drops the piece of a packet whose beginning it did not see.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::voice {

struct OggPacket {
  std::vector<std::uint8_t> data;
  std::uint32_t serial = 0;
  std::uint64_t granule = 0;      // of the page on which the packet ends
  bool last_on_page = false;      // the last packet that ends on that page
};

class OggPacketReader {
 public:
  // Reads the file `fd` (not owned) from `position`, never past `limit`.
  OggPacketReader(int fd, std::uint64_t position, std::uint64_t limit) : fd_(fd), position_(position), limit_(limit) {}

  // The next packet, or nothing at the end of the data. Reaching the end before any page was ever
  // read is an error (no capture pattern found).
  Result<std::optional<OggPacket>> next_packet();
  // Continue from `position`, forgetting all partial packets and queued ones.
  void reset(std::uint64_t position);

 private:
  // Reads the next valid page into the queue; false at the end of the data.
  Result<bool> read_next_page();
  // Makes the buffer cover [offset, offset + n); false when the file ends first.
  Result<bool> fill(std::uint64_t offset, std::size_t n);
  const std::uint8_t* at(std::uint64_t offset) const { return buffer_.data() + (offset - buffer_offset_); }

  int fd_;
  std::uint64_t position_;
  std::uint64_t limit_;
  bool any_page_ = false;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::deque<OggPacket> queue_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> partial_;  // per stream: a packet begun on an earlier page
};

}  // namespace tovel::voice
