/*
 * Reads IPv4 and IPv6 literals into bytes, highest first, and tests those bytes for loopback. The
 * IPv6 reader splits the text at "::", reads each side into 16-bit groups and leaves zero bytes
 * between them; a dotted tail goes through the IPv4 reader, so both follow one set of decimal
 * rules. The loopback test tries IPv4, then IPv6, and answers false when neither can read the
 * host.
 */
#include "features/sync/config/ip_literal.hpp"

#include <cstddef>
#include <vector>

namespace tovel::sync {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16-bit groups of one side of "::"; a dotted IPv4 address is allowed as the last piece when
// `ipv4_tail` is set, and counts as two groups.
bool read_groups(std::string_view text, bool ipv4_tail, std::vector<std::uint16_t>& groups) {
  // An empty side is valid because "::" may stand at either end. Wholly empty text is still
  // refused by the caller, which finds 0 groups instead of 8.
  if (text.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    const std::string_view piece = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_tail && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4_literal(piece);
      if (!v4) return false;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    if (piece.empty() || piece.size() > 4) return false;
    std::uint16_t value = 0;
    for (const char c : piece) {
      const int digit = hex_value(c);
      if (digit < 0) return false;
      value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    groups.push_back(value);
    // Stops a long input early. The caller still has to count, since a dotted tail returns before
    // this check.
    if (groups.size() > 8) return false;
    if (last) return true;
    start = colon + 1;
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_literal(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view digits = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Testing `part` before the write below keeps a fifth part from going past the end of `out`.
    // Three digits at most hold `value` to 999, so it can't overflow before the range check.
    if (part == 4 || digits.empty() || digits.size() > 3) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_literal(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!read_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!read_groups(text.substr(0, gap), false, head) || !read_groups(after, true, tail)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  auto put = [&](std::size_t index, std::uint16_t group) {
    out[2 * index] = static_cast<std::uint8_t>(group >> 8);
    out[2 * index + 1] = static_cast<std::uint8_t>(group & 0xff);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is aligned to the end: for "::1" its single group goes to index 7, so bytes 14 and 15
  // become 0 and 1 and the others stay zero.
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

bool host_is_loopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = parse_ipv4_literal(host)) return (*v4)[0] == 127;
  auto v6 = parse_ipv6_literal(host);
  if (!v6) return false;
  const auto& b = *v6;
  bool zero_prefix = true;
  for (std::size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (!zero_prefix) return false;
  bool loopback = b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  bool mapped_loopback = b[10] == 0xff && b[11] == 0xff && b[12] == 127;
  return loopback || mapped_loopback;
}

}  // namespace tovel::sync
