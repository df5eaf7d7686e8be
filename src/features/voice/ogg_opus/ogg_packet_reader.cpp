/*
 * Serves packets from a queue that is refilled one page at a time out of a sliding buffer of file
 * bytes. When the queue is empty, next_packet calls read_next_page, which checks a page, cuts its
 * body into packets and keeps an unfinished one per stream for that stream's next page. fill moves
 * the buffer along and may reallocate it, so a pointer from at() is good only until the next fill.
 */
#include "features/voice/ogg_opus/ogg_packet_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "features/voice/ogg_opus/file_io.hpp"
#include "features/voice/ogg_opus/ogg_page.hpp"

namespace tovel::voice {

namespace {

constexpr std::size_t kReadChunk = 65'536;

std::uint64_t load_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

AppError container_error(const char* name) {
  return AppError::io(IoError::with_message(IoErrorKind::InvalidData, name));
}

}  // namespace

// The buffered bytes stay, since fill checks their offset and can reuse them after a short jump.
// `any_page_` stays too, so running out of data after a reset is a plain end once a page has been
// read.
void OggPacketReader::reset(std::uint64_t position) {
  position_ = position;
  queue_.clear();
  partial_.clear();
}

Result<bool> OggPacketReader::fill(std::uint64_t offset, std::size_t n) {
  // The first test keeps the subtraction in the second from wrapping.
  if (offset > limit_ || limit_ - offset < n) return false;
  const std::uint64_t have_end = buffer_offset_ + buffer_.size();
  if (offset >= buffer_offset_ && offset + n <= have_end) return true;
  // Keep what is still ahead of `offset`, then read on in large chunks.
  if (offset >= buffer_offset_ && offset <= have_end) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset - buffer_offset_));
  } else {
    buffer_.clear();
  }
  buffer_offset_ = offset;
  const std::size_t want = std::max(n, kReadChunk);
  const std::size_t have = buffer_.size();
  // With 20 bytes kept and 27 needed, this reads up to 65,516 more, or fewer near the limit.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit_ - offset));
  if (room > have) {
    buffer_.resize(room);
    auto got = read_some_at(fd_, offset + have, std::span(buffer_).subspan(have));
    if (!got) {
      buffer_.resize(have);
      return std::unexpected(std::move(got.error()));
    }
    buffer_.resize(have + *got);
  }
  return buffer_.size() >= n;
}

Result<bool> OggPacketReader::read_next_page() {
  static constexpr std::array<std::uint8_t, 4> kCapture = {'O', 'g', 'g', 'S'};
  for (;;) {
    auto header = fill(position_, 27);
    if (!header) return std::unexpected(std::move(header.error()));
    if (!*header) return false;
    const std::uint8_t* h = at(position_);
    if (std::memcmp(h, kCapture.data(), 4) != 0) {
      // Resynchronise: the next capture pattern in what is buffered, or past it.
      const std::uint8_t* begin = h + 1;
      const std::uint8_t* end = buffer_.data() + buffer_.size();
      const std::uint8_t* hit = std::search(begin, end, kCapture.begin(), kCapture.end());
      // The last three bytes may be the start of a pattern cut by the buffer's end, so they are
      // searched again. At least 27 bytes were buffered, so the position still advances.
      position_ = hit == end ? buffer_offset_ + buffer_.size() - 3 : buffer_offset_ + static_cast<std::uint64_t>(hit - buffer_.data());
      continue;
    }
    const std::size_t segments = h[26];
    auto lacing_ok = fill(position_, 27 + segments);
    if (!lacing_ok) return std::unexpected(std::move(lacing_ok.error()));
    if (!*lacing_ok) return false;
    std::size_t body_length = 0;
    for (std::size_t i = 0; i < segments; ++i) body_length += at(position_)[27 + i];
    const std::size_t page_length = 27 + segments + body_length;
    auto whole = fill(position_, page_length);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) return false;
    const std::uint8_t* page = at(position_);
    std::array<std::uint8_t, 27> zeroed{};
    std::memcpy(zeroed.data(), page, 27);
    // The checksum is computed with its own field set to zero.
    std::memset(&zeroed[22], 0, 4);
    const auto stored = static_cast<std::uint32_t>(load_le(page + 22, 4));
    const bool valid = page[4] == 0 &&
                       ogg_page_crc({zeroed, std::span(page + 27, segments + body_length)}) == stored;
    if (!valid) {
      // Only one byte is skipped, because the lengths of a failed page cannot be relied on and a
      // real page may begin inside it.
      position_ += 1;
      continue;
    }
    any_page_ = true;
    position_ += page_length;
    const std::uint8_t flags = page[5];
    const std::uint64_t granule = load_le(page + 6, 8);
    const auto serial = static_cast<std::uint32_t>(load_le(page + 14, 4));
    const std::uint8_t* lacing = page + 27;
    const std::uint8_t* body = lacing + segments;

    auto found = partial_.find(serial);
    std::optional<std::vector<std::uint8_t>> current;
    bool dropping = false;
    if (flags & 0x01) {
      // The page begins with the rest of a packet: joined when its start was seen, dropped otherwise.
      if (found != partial_.end()) {
        current = std::move(found->second);
      } else {
        // If the dropped packet also runs past this page, nothing is stored for it, so its next
        // piece is dropped as well.
        dropping = true;
      }
    }
    // This also discards a stored beginning when the page does not continue it.
    if (found != partial_.end()) partial_.erase(found);

    std::size_t first_new = queue_.size();
    std::size_t offset = 0;
    // A lacing value below 255 ends a packet: 255, 255, 10 is one packet of 520 bytes, and 255, 0
    // is one of exactly 255.
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t size = lacing[i];
      if (!dropping) {
        if (!current) current.emplace();
        current->insert(current->end(), body + offset, body + offset + size);
      }
      offset += size;
      if (size < 255) {
        if (!dropping) queue_.push_back(OggPacket{std::move(*current), serial, granule, false});
        current.reset();
        dropping = false;
      }
    }
    if (queue_.size() > first_new) queue_.back().last_on_page = true;
    if (current) partial_[serial] = std::move(*current);
    // A page on which no packet ends adds nothing to the queue, so the loop reads on.
    if (queue_.size() > first_new) return true;
  }
}

Result<std::optional<OggPacket>> OggPacketReader::next_packet() {
  while (queue_.empty()) {
    auto more = read_next_page();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (!any_page_) return std::unexpected(container_error("NoCapturePatternFound"));
      return std::optional<OggPacket>();
    }
  }
  OggPacket packet = std::move(queue_.front());
  queue_.pop_front();
  return std::optional<OggPacket>(std::move(packet));
}

}  // namespace tovel::voice
