// Text helpers shared by the file primitives: hashed path keys for log records
// and the middle ellipsis for user-facing texts.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kernel/fs/fs.hpp"

#include <vector>

namespace tovel {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or the length of its
// maximal invalid subpart (at least 1) negated.
int utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return -static_cast<int>(k - i);
    const unsigned char cc = b(k);
    const unsigned char l = n == 0 ? lo : 0x80;
    const unsigned char h = n == 0 ? hi : 0xBF;
    if (cc < l || cc > h) return -static_cast<int>(k - i);
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string path_hash_key(const std::filesystem::path& path) {
  return fmt::format("path#{:016x}", fnv1a64(utf8_lossy(path.native())));
}

std::string ellipsize_middle(std::string_view text) {
  // Byte offsets of every scalar value's start (invalid bytes count as one each).
  std::vector<std::size_t> starts;
  starts.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const int n = utf8_sequence_at(text, i);
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  if (starts.size() <= 24) return std::string(text);
  std::string out(text.substr(0, starts[12]));
  out.append("\xE2\x80\xA6");
  out.append(text.substr(starts[starts.size() - 11]));
  return out;
}

}  // namespace tovel
