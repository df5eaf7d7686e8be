#include "components/markdown/inline.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <cstdint>

#include "components/markdown/math.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_anchor_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// ASCII answered here, without the decoder's call: most text is ASCII.
bool ascii_ws(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

bool ws_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return ascii_ws(b);
  return unicode::is_white_space(unicode::decode_utf8(s, i).cp);
}

std::size_t char_len_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : unicode::char_len(s, i);
}

unicode::Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return unicode::decode_utf8(s, i);
}

// Forward searches from positions that never decrease, answered from the last result when
// it still holds, so repeated failing searches stay linear overall.
class Finder {
 public:
  Finder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t find(std::size_t from) {
    if (valid_ && from >= from_ && (result_ == npos || from <= result_)) return result_;
    valid_ = true;
    from_ = from;
    result_ = text_.find(needle_, from);
    return result_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool valid_ = false;
  std::size_t from_ = 0;
  std::size_t result_ = npos;
};

// Answers parse_link_destination for every "(" of one text in amortised constant time: a
// destination ends at the "(" 's matching ")" or at the first white space, whichever comes
// first, so one pass that matches parentheses (honouring backslash escapes) and a forward
// cache of white space and title closers replace a scan per attempt.
// A link destination as positions in the text: [start, end) is the destination, close the
// closing ")", [title_start, title_end) the title when there is one (title_start npos otherwise).
struct DestSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t close = 0;
  std::size_t title_start = npos;
  std::size_t title_end = npos;
};

std::optional<DestSpan> scan_link_destination(std::string_view s, std::size_t open);

class LinkIndex {
 public:
  explicit LinkIndex(std::string_view s) : s_(s), escaped_(s.size() + 1, 0), depth_(s.size() + 1, 0),
                                           match_(s.size(), npos) {
    std::vector<std::size_t> open;
    std::int32_t depth = 0;
    std::size_t i = 0;
    while (i < s.size()) {
      depth_[i] = depth;
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        escaped_[i + 1] = 1;
        depth_[i + 1] = depth;
        const std::size_t next = i + 1 + char_len_at(s, i + 1);
        for (std::size_t k = i + 2; k < next; ++k) depth_[k] = depth;
        i = next;
        continue;
      }
      if (c == '(') {
        open.push_back(i);
        ++depth;
      } else if (c == ')') {
        if (!open.empty()) {
          match_[open.back()] = i;
          open.pop_back();
        }
        --depth;
      }
      ++i;
    }
    depth_[s.size()] = depth;
  }

  std::optional<DestSpan> parse(std::size_t open) {
    const std::size_t m = match_[open];
    const std::size_t w = next_ws(open + 1);
    DestSpan out;
    out.start = open + 1;
    if (m != npos && (w == npos || m < w)) {
      out.end = m;
      out.close = m;
      return out;
    }
    if (w == npos || depth_[w] != depth_[open + 1]) return std::nullopt;
    out.end = w;
    std::size_t i = w;
    std::size_t skipped = 0;
    while (i < s_.size() && ws_at(s_, i)) {
      i += char_len_at(s_, i);
      ++skipped;
    }
    if (i < s_.size() && s_[i] == ')') {
      out.close = i;
      return out;
    }
    if (skipped == 0 || i >= s_.size() || (s_[i] != '"' && s_[i] != '\'' && s_[i] != '(')) return std::nullopt;
    const char closer = s_[i] == '(' ? ')' : s_[i];
    const std::size_t title_start = i + 1;
    const std::size_t title_end = next_unescaped(closer, title_start);
    if (title_end == npos) return std::nullopt;
    out.title_start = title_start;
    out.title_end = title_end;
    i = title_end + 1;
    while (i < s_.size() && ws_at(s_, i)) i += char_len_at(s_, i);
    if (i >= s_.size() || s_[i] != ')') return std::nullopt;
    out.close = i;
    return out;
  }

 private:
  struct Cache {
    bool valid = false;
    std::size_t from = 0;
    std::size_t result = npos;
  };
  template <typename Pred>
  std::size_t cached(Cache& c, std::size_t from, Pred pred) {
    if (c.valid && from >= c.from && (c.result == npos || from <= c.result)) return c.result;
    c.valid = true;
    c.from = from;
    std::size_t i = from;
    while (i < s_.size() && !pred(i)) i += char_len_at(s_, i);
    c.result = i < s_.size() ? i : npos;
    return c.result;
  }
  std::size_t next_ws(std::size_t from) {
    return cached(ws_cache_, from, [&](std::size_t i) { return !escaped_[i] && ws_at(s_, i); });
  }
  std::size_t next_unescaped(char c, std::size_t from) {
    Cache& cache = c == '"' ? dq_cache_ : c == '\'' ? sq_cache_ : paren_cache_;
    return cached(cache, from, [&](std::size_t i) { return !escaped_[i] && s_[i] == c; });
  }

  std::string_view s_;
  std::vector<std::uint8_t> escaped_;
  std::vector<std::int32_t> depth_;
  std::vector<std::size_t> match_;
  Cache ws_cache_, dq_cache_, sq_cache_, paren_cache_;
};

// One element as positions in the matched text, without building its mark: the walker builds
// the mark where the run keeps it. [a, a_end) is the link's destination, the wikilink's target or
// the tag's name; [b, b_end) the wikilink's anchor id (b is npos when there is none).
struct Found {
  InlineElement::Shape shape = InlineElement::Shape::Verbatim;
  MarkKind kind = MarkKind::Strong;
  bool embed = false;
  std::size_t start = 0;
  std::size_t opener_end = 0;
  std::size_t content_start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;
  std::size_t a = 0;
  std::size_t a_end = 0;
  std::size_t b = npos;
  std::size_t b_end = npos;
};

Mark mark_of(std::string_view s, const Found& f) {
  switch (f.kind) {
    case MarkKind::Link: return Mark::link(std::string(s.substr(f.a, f.a_end - f.a)));
    case MarkKind::Wikilink: {
      std::optional<std::string> anchor;
      if (f.b != npos) anchor.emplace(s.substr(f.b, f.b_end - f.b));
      return Mark::wikilink(std::string(s.substr(f.a, f.a_end - f.a)), std::move(anchor), f.embed);
    }
    case MarkKind::Tag: return Mark::tag(std::string(s.substr(f.a, f.a_end - f.a)));
    default: return Mark::simple(f.kind);
  }
}

// The recogniser over one walked text, with its search caches.
class Matcher {
 public:
  // index_links: read link destinations through the index from the first link on, skipping
  // the direct reads (match_inline_at keeps to it, which the agreement test relies on).
  explicit Matcher(std::string_view s, bool index_links = false)
      : s_(s), direct_budget_(index_links ? 0 : 2 * s.size()), strong_(s, "**"), star_(s, "*"), strike_(s, "~~"), mark_(s, "=="), wiki_(s, "]]"),
        bracket_(s, "]"), paren_(s, ")"), ticks_(s) {}

  std::optional<Found> match(std::size_t start);

 private:
  std::optional<Found> nested(std::size_t start, Finder& f, std::size_t len, MarkKind kind) {
    const std::size_t close = f.find(start + len);
    if (close == npos) return std::nullopt;
    Found e;
    e.shape = InlineElement::Shape::Nested;
    e.start = start;
    e.opener_end = e.content_start = start + len;
    e.content_end = close;
    e.end = close + len;
    e.kind = kind;
    return e;
  }
  std::optional<Found> wikilink(std::size_t start);
  std::optional<Found> footnote(std::size_t start);
  std::optional<Found> tag(std::size_t start);
  std::optional<Found> link(std::size_t start);
  // Next "]", backslash or white space at or after from (for footnote labels).
  std::size_t next_label_stop(std::size_t from);

  std::string_view s_;
  std::size_t direct_budget_;
  Finder strong_, star_, strike_, mark_, wiki_, bracket_, paren_;
  BacktickFinder ticks_;
  std::optional<LinkIndex> links_;
  bool label_valid_ = false;
  std::size_t label_from_ = 0;
  std::size_t label_result_ = npos;
};

std::size_t Matcher::next_label_stop(std::size_t from) {
  if (label_valid_ && from >= label_from_ && (label_result_ == npos || from <= label_result_)) return label_result_;
  label_valid_ = true;
  label_from_ = from;
  std::size_t i = from;
  while (i < s_.size()) {
    const char c = s_[i];
    if (c == ']' || c == '\\') break;
    const auto d = decode_at(s_, i);
    if (unicode::is_white_space(d.cp)) break;
    i += d.len;
  }
  label_result_ = i < s_.size() ? i : npos;
  return label_result_;
}

std::optional<Found> Matcher::wikilink(std::size_t start) {
  const bool embed = s_[start] == '!';
  const std::size_t open_len = embed ? 3 : 2;
  const std::size_t inner_start = start + open_len;
  const std::size_t close = wiki_.find(inner_start);
  if (close == npos) return std::nullopt;
  const std::string_view inner = s_.substr(inner_start, close - inner_start);
  const std::size_t pipe = inner.find('|');
  const std::string_view before_pipe = pipe == npos ? inner : inner.substr(0, pipe);
  const std::size_t hash = before_pipe.find('#');
  const std::string_view target = unicode::trim_white_space(before_pipe.substr(0, hash));
  Found e;
  if (hash != npos && hash + 1 < before_pipe.size() && before_pipe[hash + 1] == '^') {
    const std::string_view id = before_pipe.substr(hash + 2);
    bool ok = !id.empty();
    for (const char c : id) ok = ok && is_anchor_char(c);
    if (ok) {
      e.b = inner_start + hash + 2;
      e.b_end = e.b + id.size();
    }
  }
  e.shape = InlineElement::Shape::Wikilink;
  e.start = start;
  e.opener_end = inner_start;
  e.content_start = pipe == npos ? inner_start : inner_start + pipe + 1;
  e.content_end = close;
  e.end = close + 2;
  e.kind = MarkKind::Wikilink;
  e.embed = embed;
  e.a = static_cast<std::size_t>(target.data() - s_.data());
  e.a_end = e.a + target.size();
  return e;
}

std::optional<Found> Matcher::footnote(std::size_t start) {
  std::size_t i = start + 2;
  while (true) {
    const std::size_t stop = next_label_stop(i);
    if (stop == npos) return std::nullopt;
    if (s_[stop] == '\\') {
      if (stop + 1 >= s_.size()) return std::nullopt;
      i = stop + 1 + char_len_at(s_, stop + 1);
      continue;
    }
    if (s_[stop] != ']') return std::nullopt;  // white space ends the attempt
    if (stop == start + 2) return std::nullopt;
    if (stop + 1 < s_.size() && s_[stop + 1] == '(') return std::nullopt;
    Found e;
    e.shape = InlineElement::Shape::Verbatim;
    e.start = start;
    e.opener_end = e.content_start = start + 2;
    e.content_end = stop;
    e.end = stop + 1;
    e.kind = MarkKind::FootnoteRef;
    return e;
  }
}

std::optional<Found> Matcher::tag(std::size_t start) {
  if (start > 0) {
    const auto prev = static_cast<unsigned char>(s_[start - 1]);
    if (prev < 0x80 ? !ascii_ws(prev) : !ws_at(s_, unicode::prev_char_start(s_, start))) return std::nullopt;
  }
  std::size_t i = start + 1;
  bool non_digit = false;
  while (i < s_.size()) {
    const auto d = decode_at(s_, i);
    const bool ascii_word = (d.cp >= '0' && d.cp <= '9') || (d.cp >= 'a' && d.cp <= 'z') || (d.cp >= 'A' && d.cp <= 'Z');
    if (!(d.cp == '-' || d.cp == '/' || d.cp == '_' || ascii_word || (d.cp >= 0x80 && unicode::is_alphanumeric(d.cp)))) break;
    if (!(d.cp >= '0' && d.cp <= '9')) non_digit = true;
    i += d.len;
  }
  if (i == start + 1 || !non_digit) return std::nullopt;
  Found e;
  e.shape = InlineElement::Shape::Verbatim;
  e.start = start;
  e.opener_end = e.content_start = start + 1;
  e.content_end = e.end = i;
  e.kind = MarkKind::Tag;
  e.a = start + 1;
  e.a_end = i;
  return e;
}

std::optional<Found> Matcher::link(std::size_t start) {
  const std::size_t close = bracket_.find(start + 1);
  if (close == npos || close + 1 >= s_.size() || s_[close + 1] != '(') return std::nullopt;
  const std::size_t open = close + 1;
  std::size_t href = 0, href_end = 0;
  std::size_t end = 0;
  // The direct reader costs only the bytes it reads, where the index costs a pass and 13 bytes a
  // character up front: read directly until the reads add up to twice the text, then build the
  // index, so a text with many unfinished links still costs linear time.
  std::optional<DestSpan> found;
  if (!links_ && direct_budget_ > 0) {
    found = scan_link_destination(s_, open);
    const std::size_t spent = found ? found->close - open + 1 : s_.size() - open;
    direct_budget_ = spent >= direct_budget_ ? 0 : direct_budget_ - spent;
  } else {
    if (!links_) links_.emplace(s_);
    found = links_->parse(open);
  }
  if (found) {
    href = found->start;
    href_end = found->end;
    end = found->close;
  } else {
    const std::size_t paren = paren_.find(open + 1);
    if (paren == npos) return std::nullopt;
    href = open + 1;
    href_end = paren;
    end = paren;
  }
  Found e;
  e.shape = InlineElement::Shape::Verbatim;
  e.start = start;
  e.opener_end = e.content_start = start + 1;
  e.content_end = close;
  e.end = end + 1;
  e.kind = MarkKind::Link;
  e.a = href;
  e.a_end = href_end;
  return e;
}

std::optional<Found> Matcher::match(std::size_t start) {
  if (start >= s_.size()) return std::nullopt;
  const char c = s_[start];
  const std::size_t remain = s_.size() - start;
  if (c == '`' && (start == 0 || s_[start - 1] != '`')) {
    std::size_t j = start;
    while (j < s_.size() && s_[j] == '`') ++j;
    const std::size_t n = j - start;
    const std::size_t close = ticks_.find(j, n);
    if (close != npos) {
      Found e;
      e.shape = InlineElement::Shape::Verbatim;
      e.start = start;
      e.opener_end = e.content_start = j;
      e.content_end = close;
      e.end = close + n;
      e.kind = MarkKind::Code;
      return e;
    }
  }
  if (remain >= 2 && c == '*' && s_[start + 1] == '*') {
    if (auto e = nested(start, strong_, 2, MarkKind::Strong)) return e;
  }
  if (c == '*') {
    if (auto e = nested(start, star_, 1, MarkKind::Em)) return e;
  }
  if (remain >= 2) {
    const char d = s_[start + 1];
    if (c == '~' && d == '~') {
      if (auto e = nested(start, strike_, 2, MarkKind::Strike)) return e;
    }
    if (c == '=' && d == '=') {
      if (auto e = nested(start, mark_, 2, MarkKind::Highlight)) return e;
    }
    if ((remain >= 3 && c == '!' && d == '[' && s_[start + 2] == '[') || (c == '[' && d == '[')) {
      if (auto e = wikilink(start)) return e;
    }
    if (c == '[' && d == '^') {
      if (auto e = footnote(start)) return e;
    }
  }
  if (c == '#') {
    if (auto e = tag(start)) return e;
  }
  if (c == '[') {
    if (auto e = link(start)) return e;
  }
  return std::nullopt;
}

// Bytes that can open an inline element; every other byte is plain text to the matcher.
constexpr std::string_view kOpeners = "`*~=![#";
constexpr std::array<bool, 256> opener_bytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : kOpeners) t[c] = true;
  return t;
}();

// The next position at or after from where an element may open, or limit (the next math range)
// when that comes first. Stepping byte by byte visits every character start the matcher could
// accept: openers are ASCII, and the UTF-8 decoder never takes an ASCII byte into a longer
// character, so no opener hides inside one.
#if defined(__SSE2__)
// The lanes of a chunk that hold an opener byte (and a dollar when dollars is set), as 0xFF.
// Written out so that each compare takes its constant from memory, with no setup per call.
inline __m128i opener_hits(__m128i chunk, bool dollars) {
  __m128i hit = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('`'));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('*')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('~')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('=')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('!')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('[')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('#')));
  if (dollars) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8('$')));
  return hit;
}
static_assert(kOpeners == "`*~=![#", "opener_hits compares against exactly these bytes");
#endif

std::size_t next_candidate(std::string_view s, std::size_t from, std::size_t limit) {
  const std::size_t end = std::min(limit, s.size());
#if defined(__SSE2__)
  // Sixteen bytes a step: compare against each opener at once, then the lowest hit.
  while (from + 16 <= end) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    const int mask = _mm_movemask_epi8(opener_hits(chunk, false));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    from += 16;
  }
#endif
  while (from < end && !opener_bytes[static_cast<unsigned char>(s[from])]) ++from;
  return from;
}

// The number of bytes of s that can open an element or math (openers and dollars).
std::size_t count_openers(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each hit byte is -1: subtracting it counts per lane, and the lanes are summed every 255
  // steps, before a lane could wrap, without a population count per step.
  while (i + 16 <= s.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int step = 0; step < 255 && i + 16 <= s.size(); ++step, i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      lanes = _mm_sub_epi8(lanes, opener_hits(chunk, true));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  // The tail as the last sixteen bytes of the text, counting only the lanes not yet counted.
  if (i < s.size() && s.size() >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + s.size() - 16));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(opener_hits(chunk, true)));
    unsigned fresh = mask >> (16 - (s.size() - i));
    // Sixteen bits counted in place: without a population count instruction the library call
    // would cost more than the chunk.
    fresh = fresh - ((fresh >> 1) & 0x5555u);
    fresh = (fresh & 0x3333u) + ((fresh >> 2) & 0x3333u);
    fresh = (fresh + (fresh >> 4)) & 0x0F0Fu;
    n += static_cast<std::size_t>((fresh + (fresh >> 8)) & 0x1Fu);
    i = s.size();
  }
#endif
  for (; i < s.size(); ++i) n += opener_bytes[static_cast<unsigned char>(s[i])] || s[i] == '$' ? 1 : 0;
  return n;
}

// The marks in force live on one stack for the whole walk: a nested element pushes its mark
// while its content is walked, and every run copies the stack as it stands.
struct Walker {
  std::vector<InlineRun>& out;
  std::vector<Mark> marks;

  // The text is appended to the run's empty string rather than assigned (the general replace
  // path checks for overlap on every run) or built apart and moved (a second copy of short texts).
  void push(std::string_view text, bool syntax, bool conceal, bool reference) {
    if (text.empty()) return;
    InlineRun& run = out.emplace_back();
    run.text.append(text);
    run.marks = marks;
    run.syntax = syntax;
    run.conceal = conceal;
    run.reference = reference;
  }

  // A run under the marks in force plus one, its mark list built in place in one allocation.
  void push_marked(std::string_view text, Mark mark) {
    if (text.empty()) return;
    InlineRun& run = out.emplace_back();
    run.text.append(text);
    run.marks.reserve(marks.size() + 1);
    run.marks.insert(run.marks.end(), marks.begin(), marks.end());
    run.marks.push_back(std::move(mark));
  }

  void walk(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& math) {
    Matcher matcher(s);
    std::size_t pos = 0, plain = 0, next_math = 0;
    while (pos < s.size()) {
      while (next_math < math.size() && math[next_math].first < pos) ++next_math;
      if (next_math < math.size() && math[next_math].first == pos) {
        const auto [ms, me] = math[next_math];
        push(s.substr(plain, pos - plain), false, false, false);
        push(s.substr(ms, 1), true, true, false);
        push_marked(s.substr(ms + 1, me - ms - 2), Mark::simple(MarkKind::InlineMath));
        push(s.substr(me - 1, 1), true, true, false);
        pos = plain = me;
        continue;
      }
      const auto e = matcher.match(pos);
      if (!e) {
        pos = next_candidate(s, pos + 1, next_math < math.size() ? math[next_math].first : s.size());
        continue;
      }
      push(s.substr(plain, pos - plain), false, false, false);
      const bool ref = e->kind == MarkKind::Wikilink || e->kind == MarkKind::Tag;
      const std::string_view opener = s.substr(e->start, e->opener_end - e->start);
      const std::string_view content = s.substr(e->content_start, e->content_end - e->content_start);
      const std::string_view closer = s.substr(e->content_end, e->end - e->content_end);
      switch (e->shape) {
        case InlineElement::Shape::Verbatim:
          push(opener, true, !ref, ref);
          if (!content.empty()) push_marked(content, mark_of(s, *e));
          push(closer, true, !ref, ref);
          break;
        case InlineElement::Shape::Nested: {
          push(opener, true, true, false);
          std::vector<std::pair<std::size_t, std::size_t>> sub;
          for (const auto& [ms, me] : math) {
            if (ms >= e->content_start && me <= e->content_end) {
              sub.emplace_back(ms - e->content_start, me - e->content_start);
            }
          }
          marks.push_back(mark_of(s, *e));
          walk(content, sub);
          marks.pop_back();
          push(closer, true, true, false);
          break;
        }
        case InlineElement::Shape::Wikilink:
          push(opener, true, false, true);
          push(s.substr(e->opener_end, e->content_start - e->opener_end), true, false, true);
          if (!content.empty()) push_marked(content, mark_of(s, *e));
          push(closer, true, false, true);
          break;
      }
      pos = plain = e->end;
    }
    push(s.substr(plain), false, false, false);
  }
};

}  // namespace

std::optional<BlockAnchor> find_block_anchor(std::string_view text) {
  // The id is what follows the last " ^" and must be anchor characters to the end: walk back
  // over those from the end instead of searching the whole text for the last " ^". A later
  // " ^" cannot hide in the walked part, which holds no space.
  std::size_t k = text.size();
  while (k > 0 && is_anchor_char(text[k - 1])) --k;
  if (k == text.size() || k < 2 || text[k - 1] != '^' || text[k - 2] != ' ') return std::nullopt;
  return BlockAnchor{k - 2, std::string(text.substr(k))};
}

std::pair<std::string_view, std::optional<std::string_view>> split_block_anchor(std::string_view text) {
  if (auto a = find_block_anchor(text)) return {text.substr(0, a->position), text.substr(a->position)};
  return {text, std::nullopt};
}

std::vector<std::pair<std::size_t, std::size_t>> inline_math_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (text.find('$') == npos) return out;
  const std::string_view rest = unicode::trim_white_space_start(text);
  const std::size_t shift = text.size() - rest.size();
  for (const auto& m : scan_dollar_math(rest)) {
    if (m.display) continue;
    if (rest.substr(m.start, m.end - m.start).find('\n') != npos) continue;
    out.emplace_back(m.start + shift, m.end + shift);
  }
  return out;
}

void build_inline_runs(std::string_view text, std::size_t /*base*/, const std::vector<Mark>& marks,
                       const std::vector<std::pair<std::size_t, std::size_t>>& math,
                       std::vector<InlineRun>& out) {
  Walker walker{out, marks};
  walker.walk(text, math);
}

std::vector<InlineRun> parse_inline_runs(std::string_view text) {
  std::vector<InlineRun> out;
  const auto [content, anchor] = split_block_anchor(text);
  // An element comes to three or four runs with the text before it and has one to four opener
  // bytes (dollars counted too): two runs per such byte, plus the plain text and the anchor, give
  // one allocation for all but the densest texts.
  const std::size_t openers = count_openers(content);
  out.reserve(2 * openers + 2);
  if (openers == 0) {
    // Nothing can open an element or math: the text is one plain run.
    if (!content.empty()) out.push_back(InlineRun{std::string(content), {}, false, false, false});
  } else {
    build_inline_runs(content, 0, {}, inline_math_ranges(content), out);
  }
  if (anchor) out.push_back(InlineRun{std::string(*anchor), {}, true, true, false});
  return out;
}

std::optional<InlineElement> match_inline_at(std::string_view text, std::size_t pos) {
  const auto f = Matcher(text, true).match(pos);
  if (!f) return std::nullopt;
  InlineElement e;
  e.shape = f->shape;
  e.start = f->start;
  e.opener_end = f->opener_end;
  e.content_start = f->content_start;
  e.content_end = f->content_end;
  e.end = f->end;
  e.mark = mark_of(text, *f);
  return e;
}

namespace {

std::optional<DestSpan> scan_link_destination(std::string_view s, std::size_t open) {
  std::size_t i = open + 1;
  int depth = 0;
  DestSpan out;
  out.start = i;
  while (true) {
    if (i >= s.size()) return std::nullopt;
    const char c = s[i];
    if (c == '\\') {
      i += 1;
      if (i < s.size()) i += char_len_at(s, i);
      continue;
    }
    if (ws_at(s, i)) {
      if (depth > 0) return std::nullopt;
      break;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
    i += char_len_at(s, i);
  }
  out.end = i;
  std::size_t skipped = 0;
  while (i < s.size() && ws_at(s, i)) {
    i += char_len_at(s, i);
    ++skipped;
  }
  if (i < s.size() && s[i] == ')') {
    out.close = i;
    return out;
  }
  if (skipped == 0 || i >= s.size() || (s[i] != '"' && s[i] != '\'' && s[i] != '(')) return std::nullopt;
  const char closer = s[i] == '(' ? ')' : s[i];
  out.title_start = ++i;
  while (true) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] == '\\') {
      i += 1;
      if (i < s.size()) i += char_len_at(s, i);
      continue;
    }
    if (s[i] == closer) break;
    i += char_len_at(s, i);
  }
  out.title_end = i;
  ++i;
  while (i < s.size() && ws_at(s, i)) i += char_len_at(s, i);
  if (i >= s.size() || s[i] != ')') return std::nullopt;
  out.close = i;
  return out;
}

}  // namespace

std::optional<LinkDestination> parse_link_destination(std::string_view s, std::size_t open) {
  const auto span = scan_link_destination(s, open);
  if (!span) return std::nullopt;
  LinkDestination out;
  out.destination = std::string(s.substr(span->start, span->end - span->start));
  out.close = span->close;
  if (span->title_start != npos) out.title = std::string(s.substr(span->title_start, span->title_end - span->title_start));
  return out;
}

std::pair<bool, std::size_t> find_closing_backticks(std::string_view text, std::size_t from, std::size_t n) {
  const std::size_t at = next_backtick_run(text, from, n);
  if (at == npos) return {false, text.size()};
  return {true, at};
}

}  // namespace tovel::markdown
