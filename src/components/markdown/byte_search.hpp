#pragma once
// Bytes found sixteen at a time, inline: notes are mostly short lines and short runs between
// marks, where a library call per search costs more than the search itself.

#include <cstddef>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovel::markdown {

// The position of the first LF at or after from, or npos.
inline std::size_t next_lf(std::string_view s, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') return i;
  }
  return std::string_view::npos;
}

// Appends the position just after every LF of s.
inline void append_line_starts(std::string_view s, std::vector<std::size_t>& out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf)));
    while (mask != 0) {
      out.push_back(i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == '\n') out.push_back(i + 1);
  }
}

// The position of the first of the bytes a, b or c at or after from, or npos.
inline std::size_t next_of(std::string_view s, std::size_t from, char a, char b, char c) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)),
                                     _mm_cmpeq_epi8(chunk, vc));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace tovel::markdown
