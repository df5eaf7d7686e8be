/*
 * Walks inline text once from left to right and records the byte ranges of dollar math, hopping
 * between backslashes, backticks and dollars. Closers come from cached forward searches:
 * BacktickFinder for code spans, next_dd for display math and next_stop for inline math. A cached
 * answer stays good because the scan position never goes back, so many unclosed openers do not
 * each search the rest of the text.
 */
#include "components/markdown/math.hpp"

#include "components/markdown/byte_search.hpp"

namespace tovel::markdown {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::size_t next_backtick_run(std::string_view s, std::size_t from, std::size_t n) {
  std::size_t i = from;
  while (i < s.size()) {
    const std::size_t at = s.find('`', i);
    if (at == npos) return npos;
    std::size_t j = at;
    while (j < s.size() && s[j] == '`') ++j;
    if (j - at == n) return at;
    i = j;
  }
  return npos;
}

std::size_t BacktickFinder::find(std::size_t from, std::size_t n) {
  // One entry is kept for each run length asked for.
  for (auto& e : cache_) {
    if (e.n != n) continue;
    // The run found from e.from is still the next one from any later start up to it.
    // Callers pass the end of an opening run, so a start never lies inside a run.
    if (from >= e.from && (e.result == npos || from <= e.result)) return e.result;
    e.from = from;
    e.result = next_backtick_run(text_, from, n);
    return e.result;
  }
  const std::size_t r = next_backtick_run(text_, from, n);
  cache_.push_back({n, from, r});
  return r;
}

std::vector<MathSpan> scan_dollar_math(std::string_view s) {
  std::vector<MathSpan> out;
  if (s.find('$') == npos) return out;
  BacktickFinder ticks(s);
  // Monotone caches: the next "$$", and the next inline closer or line feed.
  std::size_t dd_from = npos, dd_result = npos;
  std::size_t cl_from = npos, cl_result = npos;
  auto next_dd = [&](std::size_t from) {
    if (dd_from != npos && from >= dd_from && (dd_result == npos || from <= dd_result)) return dd_result;
    dd_from = from;
    dd_result = s.find("$$", from);
    return dd_result;
  };
  // Reads the byte before j, so j must be at least 1; the scan searches from two past an opener.
  // In "$a$5" the second dollar closes nothing, as a digit follows it.
  auto is_closer = [&](std::size_t j) {
    if (s[j] != '$') return false;
    const char before = s[j - 1];
    if (is_ascii_ws(before) || before == '\\') return false;
    return !(j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '9');
  };
  // The answer depends on the neighbours of a dollar and not on the opener, so one cached stop
  // serves several openers.
  auto next_stop = [&](std::size_t from) {
    if (cl_from != npos && from >= cl_from && (cl_result == npos || from <= cl_result)) return cl_result;
    cl_from = from;
    std::size_t j = next_of(s, from, '\n', '$', '$');
    while (j != npos && s[j] != '\n' && !is_closer(j)) j = next_of(s, j + 1, '\n', '$', '$');
    cl_result = j;
    return cl_result;
  };

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += (i + 1 < s.size() && is_ascii_punct(s[i + 1])) ? 2 : 1;
      continue;
    }
    if (c == '`') {
      std::size_t j = i;
      while (j < s.size() && s[j] == '`') ++j;
      const std::size_t close = ticks.find(j, j - i);
      // An unclosed run is passed over whole, which also keeps the next start out of a run.
      i = close == npos ? j : close + (j - i);
      continue;
    }
    if (c != '$') {
      // Only a backslash, a backtick or a dollar changes anything: go straight to the next one.
      const std::size_t next = next_of(s, i + 1, '\\', '`', '$');
      i = next == npos ? s.size() : next;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '$') {
      const std::size_t close = next_dd(i + 2);
      if (close == npos) {
        // Both dollars are passed, so the second cannot open inline math.
        i += 2;
        continue;
      }
      out.push_back({i, close + 2, true});
      i = close + 2;
      continue;
    }
    if (i + 1 >= s.size() || is_ascii_ws(s[i + 1])) {
      ++i;
      continue;
    }
    // The byte after the opener is content, so the search starts behind it: "$x$" searches from 2
    // and gives [0, 3).
    const std::size_t stop = next_stop(i + 2 <= s.size() ? i + 2 : s.size());
    if (stop == npos || s[stop] == '\n') {
      ++i;
      continue;
    }
    out.push_back({i, stop + 1, false});
    i = stop + 1;
  }
  return out;
}

}  // namespace tovel::markdown
