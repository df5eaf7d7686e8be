/*
 * Decides what a dropped item is by looking at its text and, for an absolute path, at the first
 * bytes of the file. Text that is no absolute path becomes a link, escaped by
 * `percent_encode_link`. Failures are not reported: an item that cannot be examined is classified
 * as other.
 */
#include "features/files/paste/drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "components/images/codec.hpp"
#include "components/unicode/unicode.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::paste {

DroppedFile classify_dropped_item(std::string_view item) {
  if (item.empty() || item.front() != '/') return DroppedFile{DroppedFile::Kind::Link, {}, 0, percent_encode_link(item)};
  const std::string path(item);
  DroppedFile other;
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return other;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return other;
  // Taken from the open descriptor, so the size belongs to the file whose bytes are read below. If
  // this fails, the image is reported with size 0.
  struct stat opened {};
  const std::uint64_t size = ::fstat(fd.get(), &opened) == 0 ? std::uint64_t(opened.st_size) : 0;
  std::array<std::uint8_t, 12> head{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until 12 bytes or the end of the
  // file.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return other;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  const auto mime = images::sniff_image_mime(images::ByteView(head.data(), got));
  if (!mime) return other;
  return DroppedFile{DroppedFile::Kind::Image, std::string(*mime), size, {}};
}

// "%" itself is kept, so escapes already present are not doubled: "a%20b c" becomes "a%20b%20c". A
// no-break space, bytes C2 A0, becomes "%C2%A0".
std::string percent_encode_link(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = unicode::decode_utf8(valid, pos);
    const char32_t cp = d.cp;
    const bool encode = unicode::is_white_space(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) ||
                        std::u32string_view(U"\"<>\\^`{|}").find(cp) != std::u32string_view::npos;
    if (encode) {
      for (std::size_t i = 0; i < d.len; ++i) {
        const auto b = static_cast<unsigned char>(valid[pos + i]);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
    } else {
      out.append(valid, pos, d.len);
    }
    pos += d.len;
  }
  return out;
}

}  // namespace tovel::paste
