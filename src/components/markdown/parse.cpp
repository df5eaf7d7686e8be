/*
 * Cuts a note into blocks, taking multi-line constructs first and single lines second.
 * parse_document widens the events of scan_block_events to whole lines, merges those that overlap
 * into regions, makes one block of each region and leaves the lines between to scan_block_lines. A
 * region is tried as code, then as an indented table if tagged as one, then as a rule, and
 * otherwise kept raw. The try functions write to the block once nothing can fail any more, so the
 * next attempt finds it untouched. Depths come last, as assign_depths works on the full list.
 */
#include "components/markdown/parse.hpp"

#include <algorithm>
#include <stdexcept>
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

// The number of lines of a text that starts at a line start.
std::size_t count_lines(std::string_view t) {
  // A last line without a line feed counts too: "a\nb" gives 2, "a\n" gives 1.
  return count_lf(t) + (!t.empty() && t.back() != '\n' ? 1 : 0);
}

// Display math counts as a region only when it sits on lines of its own.
bool display_math_alone(std::string_view t, std::size_t start, std::size_t end) {
  // At offset 0 nothing lies before the math, and start - 1 would wrap around.
  const std::size_t lf_before = start == 0 ? npos : t.rfind('\n', start - 1);
  const std::size_t line_start = lf_before == npos ? 0 : lf_before + 1;
  if (!only_math_ws(t.substr(line_start, start - line_start))) return false;
  const std::size_t lf_after = t.find('\n', end);
  std::string_view rest = t.substr(end, lf_after == npos ? npos : lf_after + 1 - end);
  if (rest.ends_with("\r\n")) {
    rest.remove_suffix(2);
  } else if (rest.ends_with('\n')) {
    rest.remove_suffix(1);
  }
  // Only the first part of the split must be blank, so a block anchor may follow the closing
  // dollars on their line.
  return only_math_ws(split_block_anchor(rest).first);
}

// A multi-line construct's lines, then, merged, a region that becomes one block. Offsets are
// 32-bit, as the note's are: a note can hold a construct on every other line.
struct Region {
  // The byte range [first, second) in the note.
  std::uint32_t first;
  std::uint32_t second;
  std::uint8_t fenced;  // fenced code constructs spanning exactly these lines (2: two or more)
  std::uint8_t tables;  // tables likewise
};

std::string_view leading_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

// Step 5: a fenced region written as a code block, when it can be written back exactly. The region
// starts at `at` in the note; the slicer gives its parts.
bool try_code_block(std::string_view r, std::size_t at, bool tagged_fenced, SharedText::Slicer& slicer,
                    ParsedBlock& pb) {
  // Without a line feed there is no room for both an opening and a closing fence line.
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
  // A backtick in the info text means the line is no backtick fence; tilde fences have no such
  // limit.
  if (c == '`' && info.find('`') != npos) return false;
  std::optional<std::string> lang;
  if (!info.empty()) {
    std::size_t i = 0;
    // The language is the first word: "cpp title=x" gives "cpp", and the rest lives on in the
    // prefix alone.
    while (i < info.size()) {
      const auto d = unicode::decode_utf8(info, i);
      if (unicode::is_white_space(d.cp)) break;
      i += d.len;
    }
    lang = std::string(info.substr(0, i));
  }
  // Indentation is accepted only when exactly one fenced construct spans the region.
  if (!tagged_fenced && !indent.empty()) return false;
  const std::string_view body = r.substr(opening.size());
  if (body.empty()) return false;
  // The final line feed is left out of the search, so that the one found ends the line before the
  // closing fence. For the body "a\n```\n" the search ends at 5 and finds 1, giving the content
  // "a\n" and the closing "```\n".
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
  // The closing run must be at least as long as the opening one, so "```" does not close "````". A
  // fence that is never closed fails here when its last line is plain content.
  if (i - run_start < n) return false;
  while (i < close.size() && (close[i] == ' ' || close[i] == '\t')) ++i;
  if (i != close.size()) return false;
  // Unindented content is one stretch of the source and can be a slice; dedented content has bytes
  // taken out of each line and needs a string of its own.
  if (indent.empty()) {
    pb.block.text = slicer.slice(at + opening.size(), content.size());
  } else {
    auto text = dedent_lines(indent, content);
    if (!text) return false;
    pb.block.text = *text;
  }
  pb.block.kind = BlockKind::Code;
  pb.block.lang = std::move(lang);
  pb.prefix = slicer.slice(at, opening.size());
  pb.suffix = slicer.slice(at + opening.size() + content.size(), closing.size());
  return true;
}

// Step 6: a table indented under a list item, kept with its indentation as the prefix.
bool try_indented_table(std::string_view r, std::size_t at, SharedText::Slicer& slicer, ParsedBlock& pb) {
  const std::size_t first_lf = r.find('\n');
  if (first_lf == npos) return false;
  const std::string_view indent = leading_ws(r.substr(0, first_lf));
  // A table without indentation is left to the raw fallback, which gives the same kind with an
  // empty prefix.
  if (indent.empty()) return false;
  auto text = dedent_lines(indent, r);
  if (!text || !is_table_text(*text)) return false;
  pb.block.kind = BlockKind::Raw;
  pb.block.text = *text;
  pb.prefix = slicer.slice(at, indent.size());
  return true;
}

// Step 7: a thematic break on a line of its own.
bool try_rule(std::string_view r, std::size_t at, SharedText::Slicer& slicer, ParsedBlock& pb) {
  std::string_view line = r;
  std::string_view ending;
  if (line.ends_with("\r\n")) {
    ending = line.substr(line.size() - 2);
  } else if (line.ends_with('\n')) {
    ending = line.substr(line.size() - 1);
  }
  line.remove_suffix(ending.size());
  // A region of several lines cannot be a rule.
  if (line.find('\n') != npos) return false;
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  // More than three leading spaces make no thematic break in Markdown.
  if (i > 3) return false;
  std::size_t j = i;
  while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
  if (j >= line.size()) return false;
  const char m = line[j];
  if (m != '*' && m != '_' && m != '-') return false;
  std::size_t count = 0;
  // The line may hold just the one marker and blanks: " * * *" counts 3 and passes, while "*-*"
  // fails at the dash.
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
  // A rule has no text; the whole line goes into the prefix, so its exact spelling is written
  // back.
  pb.prefix = slicer.slice(at, line.size());
  pb.suffix = slicer.slice(at + line.size(), ending.size());
  return true;
}

}  // namespace

// In "ab\ncd\nef" the range [4, 5) becomes [3, 6), the whole second line with its line feed.
std::pair<std::size_t, std::size_t> expand_to_lines(std::string_view t, std::size_t s, std::size_t e) {
  std::size_t start = 0;
  if (s > 0) {
    const std::size_t lf = t.rfind('\n', s - 1);
    start = lf == npos ? 0 : lf + 1;
  }
  std::size_t end = e;
  // An end just after a line feed already closes a line; widening it would take in the next one.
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
    // Bare line endings pass as they are, since blank lines inside an indented construct often
    // carry no indentation.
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
    // A line of nothing but indentation is refused too: stripped, it would look like a bare line
    // ending, and writing it back could not tell the two apart.
    if (!body.starts_with(indent) || body.size() <= indent.size()) return std::nullopt;
    out.append(piece.substr(indent.size()));
  }
  return out;
}

Document parse_document(std::string_view text) {
  // Regions and spans store 32-bit offsets, and SourceSpan uses 0xffffffff as its mark for none,
  // so offsets must stay below that.
  if (text.size() >= 0xffffffffU) throw std::length_error("a note of 4 GiB or more cannot be parsed");
  Document doc;
  doc.source = SharedText(text);
  // The slicer cuts from doc.source, whose offsets equal those of the text scanned here.
  SharedText::Slicer slicer(doc.source);

  // Step 1: the ranges of the multi-line constructs, widened to whole lines.
  std::vector<Region> regions;
  {
    const std::vector<BlockEvent> events = scan_block_events(text);
    regions.reserve(events.size());
    for (const auto& ev : events) {
      // Math that shares its line with other text makes no region, so its lines go through the
      // ordinary line scan.
      if (ev.kind == BlockEventKind::DisplayMath && !display_math_alone(text, ev.start, ev.end)) continue;
      const Range r = expand_to_lines(text, ev.start, ev.end);
      regions.push_back(Region{static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second),
                               static_cast<std::uint8_t>(ev.kind == BlockEventKind::FencedCode),
                               static_cast<std::uint8_t>(ev.kind == BlockEventKind::Table)});
    }
  }
  // Step 2: merge overlapping ranges into regions, in place.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.first < b.first; });
  // The write index never passes i, so no range is overwritten before it has been read.
  std::size_t merged = 0;
  for (std::size_t i = 0; i < regions.size();) {
    Region region = regions[i];
    std::size_t j = i + 1;
    // Ranges that merely touch stay apart: [0, 5) and [5, 9) remain two regions, while [0, 5) and
    // [3, 9) become [0, 9).
    while (j < regions.size() && regions[j].first < region.second) {
      region.second = std::max(region.second, regions[j].second);
      ++j;
    }
    // The region counts as fenced code (or a table) when exactly one such construct spans it.
    unsigned fenced = 0, tables = 0;
    for (std::size_t k = i; k < j; ++k) {
      if (regions[k].first != region.first || regions[k].second != region.second) continue;
      fenced += regions[k].fenced;
      tables += regions[k].tables;
    }
    // Later steps ask whether the count is exactly one, so 2 can stand for more. Without the cap,
    // 257 would wrap to 1 in the byte.
    region.fenced = static_cast<std::uint8_t>(std::min(fenced, 2U));
    region.tables = static_cast<std::uint8_t>(std::min(tables, 2U));
    regions[merged++] = region;
    i = j;
  }
  regions.resize(merged);

  // A region is one block and every other line is one: reserve exactly that many, where growing
  // by doubling would move every block several times and leave up to half the list unused.
  std::size_t block_count = count_lines(text) + regions.size();
  // Ten lines with one region of four lines give 10 + 1 - 4 = 7 blocks.
  for (const auto& region : regions) block_count -= count_lines(text.substr(region.first, region.second - region.first));
  doc.blocks.reserve(block_count);
  std::vector<std::size_t> failed_code;
  std::size_t p = 0;
  for (const auto& region : regions) {
    // Step 3: tag; step 4: lines before the region.
    const bool is_fenced = region.fenced == 1;
    const bool is_table = !is_fenced && region.tables == 1;
    scan_block_lines(text, p, region.first, doc.blocks, &slicer);
    // Added after the call above, which appends to the same list: this keeps source order, and
    // growth there could leave an earlier reference dangling.
    ParsedBlock& pb = doc.blocks.emplace_back();
    pb.span = std::make_pair(std::size_t{region.first}, std::size_t{region.second});
    const std::string_view r = text.substr(region.first, region.second - region.first);
    bool done = try_code_block(r, region.first, is_fenced, slicer, pb);
    if (!done && is_table) done = try_indented_table(r, region.first, slicer, pb);
    if (!done) done = try_rule(r, region.first, slicer, pb);
    if (!done) {
      pb.block = Block{};
      pb.prefix.clear();
      pb.suffix.clear();
      pb.block.kind = BlockKind::Raw;
      pb.block.text = slicer.slice(region.first, r.size());
      // Fenced regions that ended up raw are passed by index to assign_depths.
      if (is_fenced) failed_code.push_back(doc.blocks.size() - 1);
    }
    p = region.second;
  }
  // Takes the lines behind the last region, or the whole note when there is none.
  scan_block_lines(text, p, text.size(), doc.blocks, &slicer);

  const IndentStyle style = assign_depths(doc.blocks, failed_code);
  doc.use_spaces = style.use_spaces ? 1 : 0;
  doc.indent_width = style.indent_width;

  // The first line ending decides for the whole note, even if later ones differ.
  const std::size_t lf = text.find('\n');
  doc.crlf = lf != npos && lf > 0 && text[lf - 1] == '\r';
  return doc;
}

}  // namespace tovel::markdown
