#include "components/markdown/parse.hpp"

#include <algorithm>
#include <vector>

#include "components/markdown/blocks.hpp"
#include "components/markdown/depths.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/byte_search.hpp"
#include "components/markdown/lines.hpp"
#include "components/markdown/table.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

constexpr auto npos = std::string_view::npos;
using Range = std::pair<std::size_t, std::size_t>;

bool is_math_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool only_math_ws(std::string_view s) { return std::all_of(s.begin(), s.end(), is_math_ws); }

// Line starts of a text, so widening many ranges on one long line stays cheap.
class LineIndex {
 public:
  explicit LineIndex(std::string_view t) : t_(t) {
    // Notes average a few dozen bytes a line: one allocation for most, where doubling from
    // one would allocate a dozen times for a short note.
    starts_.reserve(t.size() / 32 + 2);
    starts_.push_back(0);
    append_line_starts(t, starts_);
  }
  // The number of lines that start in [start, end).
  std::size_t lines_in(std::size_t start, std::size_t end) const {
    return static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), end) -
                                    std::lower_bound(starts_.begin(), starts_.end(), start));
  }
  // Start of the line holding offset pos (the first byte after the last LF before pos).
  std::size_t line_start(std::size_t pos) const {
    return *(std::upper_bound(starts_.begin(), starts_.end(), pos) - 1);
  }
  // Just after the next LF at or after pos, or the end of the text.
  std::size_t after_next_lf(std::size_t pos) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), pos);
    return it == starts_.end() ? t_.size() : *it;
  }
  Range expand(std::size_t s, std::size_t e) const {
    const std::size_t start = s == 0 ? 0 : line_start(s);
    std::size_t end = e;
    if (e > 0 && e < t_.size() && t_[e - 1] != '\n') end = after_next_lf(e);
    return {start, end};
  }

 private:
  std::string_view t_;
  std::vector<std::size_t> starts_;
};

// Display math counts as a region only when it sits on lines of its own.
bool display_math_alone(std::string_view t, const LineIndex& lines, std::size_t start, std::size_t end) {
  const std::size_t line_start = lines.line_start(start);
  if (!only_math_ws(t.substr(line_start, start - line_start))) return false;
  std::string_view rest = t.substr(end, lines.after_next_lf(end) - end);
  if (rest.ends_with("\r\n")) {
    rest.remove_suffix(2);
  } else if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
  }
  return only_math_ws(split_block_anchor(rest).first);
}

std::size_t count_equal(const std::vector<Range>& sorted, const Range& r) {
  const auto [a, b] = std::equal_range(sorted.begin(), sorted.end(), r);
  return static_cast<std::size_t>(b - a);
}

std::string_view leading_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

// Step 5: a fenced region written as a code block, when it can be written back exactly.
bool try_code_block(std::string_view r, bool tagged_fenced, ParsedBlock& pb) {
  const std::size_t first_lf = r.find('\n');
  if (first_lf == npos) return false;
  const std::string_view opening = r.substr(0, first_lf + 1);
  const std::string_view indent = leading_ws(opening);
  std::string_view line = opening.substr(indent.size());
  line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || (line[0] != '`' && line[0] != '~')) return false;
  const char c = line[0];
  std::size_t n = 0;
  while (n < line.size() && line[n] == c) ++n;
  if (n < 3) return false;
  const std::string_view info = unicode::trim_white_space(line.substr(n));
  if (c == '`' && info.find('`') != npos) return false;
  std::optional<std::string> lang;
  if (!info.empty()) {
    std::size_t i = 0;
    while (i < info.size()) {
      const auto d = unicode::decode_utf8(info, i);
      if (unicode::is_white_space(d.cp)) break;
      i += d.len;
    }
    lang = std::string(info.substr(0, i));
  }
  if (!tagged_fenced && !indent.empty()) return false;
  const std::string_view body = r.substr(opening.size());
  if (body.empty()) return false;
  const std::size_t search_end = body.ends_with('\n') ? body.size() - 1 : body.size();
  const std::size_t last_lf = search_end == 0 ? npos : body.rfind('\n', search_end - 1);
  const std::string_view content = last_lf == npos ? std::string_view{} : body.substr(0, last_lf + 1);
  const std::string_view closing = body.substr(content.size());
  if (!closing.starts_with(indent)) return false;
  std::string_view close = closing.substr(indent.size());
  if (close.ends_with("\r\n")) {
    close.remove_suffix(2);
  } else if (close.ends_with('\n')) {
    close.remove_suffix(1);
  }
  std::size_t i = 0;
  while (i < close.size() && i < 3 && close[i] == ' ') ++i;
  const std::size_t run_start = i;
  while (i < close.size() && close[i] == c) ++i;
  if (i - run_start < n) return false;
  while (i < close.size() && (close[i] == ' ' || close[i] == '\t')) ++i;
  if (i != close.size()) return false;
  auto text = dedent_lines(indent, content);
  if (!text) return false;
  pb.block.kind = BlockKind::Code;
  pb.block.text = std::move(*text);
  pb.block.lang = std::move(lang);
  pb.prefix = std::string(opening);
  pb.suffix = std::string(closing);
  return true;
}

// Step 6: a table indented under a list item, kept with its indentation as the prefix.
bool try_indented_table(std::string_view r, ParsedBlock& pb) {
  const std::size_t first_lf = r.find('\n');
  if (first_lf == npos) return false;
  const std::string_view indent = leading_ws(r.substr(0, first_lf));
  if (indent.empty()) return false;
  auto text = dedent_lines(indent, r);
  if (!text || !is_table_text(*text)) return false;
  pb.block.kind = BlockKind::Raw;
  pb.block.text = std::move(*text);
  pb.prefix = std::string(indent);
  return true;
}

// Step 7: a thematic break on a line of its own.
bool try_rule(std::string_view r, ParsedBlock& pb) {
  std::string_view line = r;
  std::string_view ending;
  if (line.ends_with("\r\n")) {
    ending = line.substr(line.size() - 2);
  } else if (line.ends_with('\n')) {
    ending = line.substr(line.size() - 1);
  }
  line.remove_suffix(ending.size());
  if (line.find('\n') != npos) return false;
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3) return false;
  std::size_t j = i;
  while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
  if (j >= line.size()) return false;
  const char m = line[j];
  if (m != '*' && m != '_' && m != '-') return false;
  std::size_t count = 0;
  for (std::size_t k = i; k < line.size(); ++k) {
    if (line[k] == m) {
      ++count;
    } else if (line[k] != ' ' && line[k] != '\t') {
      return false;
    }
  }
  if (count < 3) return false;
  pb.block.kind = BlockKind::Rule;
  pb.block.text.clear();
  pb.prefix = std::string(line);
  pb.suffix = std::string(ending);
  return true;
}

}  // namespace

std::pair<std::size_t, std::size_t> expand_to_lines(std::string_view t, std::size_t s, std::size_t e) {
  std::size_t start = 0;
  if (s > 0) {
    const std::size_t lf = t.rfind('\n', s - 1);
    start = lf == npos ? 0 : lf + 1;
  }
  std::size_t end = e;
  if (e > 0 && e < t.size() && t[e - 1] != '\n') {
    const std::size_t lf = t.find('\n', e);
    end = lf == npos ? t.size() : lf + 1;
  }
  return {start, end};
}

std::optional<std::string> dedent_lines(std::string_view indent, std::string_view text) {
  if (indent.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == npos ? text.size() : nl + 1;
    const std::string_view piece = text.substr(pos, end - pos);
    pos = end;
    if (piece == "\n" || piece == "\r\n") {
      out.append(piece);
      continue;
    }
    std::string_view body = piece;
    if (body.ends_with("\r\n")) {
      body.remove_suffix(2);
    } else if (body.ends_with('\n')) {
      body.remove_suffix(1);
    }
    if (!body.starts_with(indent) || body.size() <= indent.size()) return std::nullopt;
    out.append(piece.substr(indent.size()));
  }
  return out;
}

Document parse_document(std::string_view text) {
  Document doc;
  doc.source = std::string(text);

  // Step 1: the ranges of the multi-line constructs, widened to whole lines.
  std::vector<Range> fenced, tables, raw;
  const LineIndex lines(text);
  for (const auto& ev : scan_block_events(text)) {
    const Range r = lines.expand(ev.start, ev.end);
    switch (ev.kind) {
      case BlockEventKind::FencedCode:
        fenced.push_back(r);
        raw.push_back(r);
        break;
      case BlockEventKind::Table:
        tables.push_back(r);
        raw.push_back(r);
        break;
      case BlockEventKind::DisplayMath:
        if (display_math_alone(text, lines, ev.start, ev.end)) raw.push_back(r);
        break;
      default:
        raw.push_back(r);
        break;
    }
  }
  // Step 2: merge overlapping ranges into regions.
  std::stable_sort(raw.begin(), raw.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> regions;
  for (const auto& r : raw) {
    if (!regions.empty() && r.first < regions.back().second) {
      regions.back().second = std::max(regions.back().second, r.second);
    } else {
      regions.push_back(r);
    }
  }
  std::sort(fenced.begin(), fenced.end());
  std::sort(tables.begin(), tables.end());

  // A region is one block and every other line is one: reserve exactly that many, where growing
  // by doubling would move every block several times and leave up to half the list unused.
  std::size_t block_count = lines.lines_in(0, text.size()) + regions.size();
  for (const auto& region : regions) block_count -= lines.lines_in(region.first, region.second);
  doc.blocks.reserve(block_count);
  std::vector<std::size_t> failed_code;
  std::size_t p = 0;
  for (const auto& region : regions) {
    // Step 3: tag; step 4: lines before the region.
    const bool is_fenced = count_equal(fenced, region) == 1;
    const bool is_table = !is_fenced && count_equal(tables, region) == 1;
    scan_block_lines(text, p, region.first, doc.blocks);
    ParsedBlock pb;
    pb.span = region;
    const std::string_view r = text.substr(region.first, region.second - region.first);
    bool done = try_code_block(r, is_fenced, pb);
    if (!done && is_table) done = try_indented_table(r, pb);
    if (!done) done = try_rule(r, pb);
    if (!done) {
      pb.block.kind = BlockKind::Raw;
      pb.block.text = std::string(r);
      if (is_fenced) failed_code.push_back(doc.blocks.size());
    }
    doc.blocks.push_back(std::move(pb));
    p = region.second;
  }
  scan_block_lines(text, p, text.size(), doc.blocks);

  const IndentStyle style = assign_depths(doc.blocks, failed_code);
  doc.use_spaces = style.use_spaces ? 1 : 0;
  doc.indent_width = style.indent_width;

  const std::size_t lf = text.find('\n');
  doc.crlf = lf != npos && lf > 0 && text[lf - 1] == '\r';
  return doc;
}

}  // namespace tovel::markdown
