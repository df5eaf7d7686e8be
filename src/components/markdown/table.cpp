/*
 * Reads pipe tables out of text as byte offsets into that text. read_table splits it into lines,
 * cuts each at its separating pipes and accepts the whole only if the second line is a delimiter
 * row that fits the header. parse_table also fills in the inline runs of header and body cells,
 * while is_table_text leaves them out because it needs just a yes or no. Offsets count from the
 * start of the whole text and not of the line, so a Table is of use only together with the text it
 * was read from.
 */
#include "components/markdown/table.hpp"

#include <string>

#include "components/markdown/math.hpp"

namespace tovel::markdown {

namespace {

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }

bool blank(std::string_view s) {
  for (const char c : s) {
    if (!is_space_tab(c)) return false;
  }
  return true;
}

// The segment is the full space between two pipes, the content the same without outer blanks. In
// an all-blank cell both content offsets end up at the segment's end.
TableCell make_table_cell(std::string_view text, std::size_t start, std::size_t end) {
  TableCell cell;
  cell.segment_start = start;
  cell.segment_end = end;
  std::size_t a = start, b = end;
  while (a < b && is_space_tab(text[a])) ++a;
  while (b > a && is_space_tab(text[b - 1])) --b;
  cell.content_start = a;
  cell.content_end = b;
  return cell;
}

// end stops before the line ending, whose length is kept in ending: 0 at the end of the text, 1
// for LF, 2 for CRLF.
struct Line {
  std::size_t start, end, ending;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({pos, text.size(), 0});
      break;
    }
    // The test nl > pos keeps the look back inside this line. "a\r\nb" gives {0, 1, 2} and {3, 4,
    // 0}; a newline at the very end of the text starts no further line.
    const bool cr = nl > pos && text[nl - 1] == '\r';
    lines.push_back({pos, cr ? nl - 1 : nl, cr ? 2u : 1u});
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

RowPipes scan_row_pipes(std::string_view text, std::size_t start, std::size_t end) {
  RowPipes out;
  // The view begins at 0 rather than at start, so positions in it are positions in text as well.
  const std::string_view line = text.substr(0, end);
  BacktickFinder ticks(line);
  std::size_t i = start;
  while (i < end) {
    const char c = line[i];
    if (c == '\\') {
      if (i + 1 < end && line[i + 1] == '|') out.escaped.push_back(i);
      // A backslash takes the next character with it, so in "\\|" the second backslash is used up
      // and the pipe separates. This may step past end, which the loop condition allows for.
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t j = i;
      while (j < end && line[j] == '`') ++j;
      const std::size_t close = ticks.find(j, j - i);
      // With a closing run, the jump passes over the pipes inside the code span. Without one, only
      // the backticks themselves are passed, and later pipes still count.
      i = close == std::string_view::npos ? j : close + (j - i);
      continue;
    }
    if (c == '|') out.unescaped.push_back(i);
    ++i;
  }
  return out;
}

std::vector<std::size_t> unescaped_pipe_positions(std::string_view text, std::size_t start, std::size_t end) {
  return scan_row_pipes(text, start, end).unescaped;
}

SplitRow split_table_row(std::string_view text, std::size_t start, std::size_t end, std::size_t ending_len) {
  SplitRow row;
  const auto pipes = unescaped_pipe_positions(text, start, end);
  if (pipes.empty()) {
    row.cells.push_back(make_table_cell(text, start, end));
  } else {
    const bool leading = blank(text.substr(start, pipes.front() - start));
    bool trailing = blank(text.substr(pipes.back() + 1, end - pipes.back() - 1));
    // A row with a single pipe cannot use it as both its leading and its trailing one. For "|"
    // this leaves one empty cell after the pipe; otherwise the last cell would end before it
    // starts.
    if (pipes.size() == 1 && leading) trailing = false;
    std::size_t first = 0, last = pipes.size();
    std::size_t seg_start = start;
    if (leading) {
      row.syntax.emplace_back(start, pipes.front() + 1);
      seg_start = pipes.front() + 1;
      first = 1;
    }
    if (trailing) last = pipes.size() - 1;
    // For "| a | b |" the pipes are 0, 4 and 8: the first is leading, the loop adds segment 1 to
    // 4, and the trailing branch adds 5 to 8. "a | b" has neither outer pipe and gives 0 to 2 and
    // 3 to 5.
    for (std::size_t k = first; k < last; ++k) {
      row.cells.push_back(make_table_cell(text, seg_start, pipes[k]));
      row.syntax.emplace_back(pipes[k], pipes[k] + 1);
      seg_start = pipes[k] + 1;
    }
    if (trailing) {
      row.cells.push_back(make_table_cell(text, seg_start, pipes.back()));
      // Blanks after the last pipe belong to the syntax range and not to a cell.
      row.syntax.emplace_back(pipes.back(), end);
    } else {
      row.cells.push_back(make_table_cell(text, seg_start, end));
    }
  }
  if (ending_len > 0) row.syntax.emplace_back(end, end + ending_len);
  std::erase_if(row.syntax, [](const ByteRange& r) { return r.first == r.second; });
  return row;
}

std::optional<Alignment> parse_alignment_cell(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const bool left = s.front() == ':';
  const bool right = s.size() > 1 && s.back() == ':';
  const std::size_t a = left ? 1 : 0;
  const std::size_t b = right ? s.size() - 1 : s.size();
  // At least one dash must remain between the colons, so ":" and "::" are refused while "-" and
  // ":-:" pass.
  if (a >= b) return std::nullopt;
  for (std::size_t i = a; i < b; ++i) {
    if (s[i] != '-') return std::nullopt;
  }
  if (left && right) return Alignment::Center;
  if (left) return Alignment::Left;
  if (right) return Alignment::Right;
  return Alignment::None;
}

std::optional<std::vector<Alignment>> parse_alignment_row(std::string_view text, const std::vector<TableCell>& cells) {
  std::vector<Alignment> out;
  for (const auto& cell : cells) {
    auto a = parse_alignment_cell(text.substr(cell.content_start, cell.content_end - cell.content_start));
    if (!a) return std::nullopt;
    out.push_back(*a);
  }
  return out;
}

void parse_cell_runs(std::string_view text, std::vector<TableCell>& cells) {
  for (auto& cell : cells) {
    if (cell.content_start == cell.content_end) continue;
    // The inline parser gets the content without the backslashes that escape pipes: "a\|b" is
    // parsed as "a|b", with position 1 noted in removed.
    const auto escaped = scan_row_pipes(text, cell.content_start, cell.content_end).escaped;
    std::string content;
    std::vector<std::size_t> removed;  // positions in content where a backslash was taken out
    std::size_t from = cell.content_start;
    for (const std::size_t at : escaped) {
      content.append(text.substr(from, at - from));
      removed.push_back(content.size());
      from = at + 1;
    }
    content.append(text.substr(from, cell.content_end - from));
    auto runs = parse_inline_runs(content);
    if (removed.empty()) {
      cell.runs = std::move(runs);
      continue;
    }
    // Put each removed backslash back as a concealed run, splitting the run it falls in.
    std::vector<InlineRun> merged;
    std::size_t offset = 0, next = 0;
    const InlineRun backslash{"\\", {}, true, true, false};
    for (auto& run : runs) {
      const std::size_t run_end = offset + run.text.size();
      std::size_t taken = 0;
      // A position equal to run_end is left for the next run, where it falls at the start. For
      // "a|b" as one run, the cut at 1 gives "a", the backslash and "|b", so the pieces spell the
      // source again.
      while (next < removed.size() && removed[next] < run_end) {
        const std::size_t cut = removed[next] - offset;
        // A cut right at the start of a run would otherwise leave an empty piece.
        if (cut > taken) {
          InlineRun part = run;
          part.text = run.text.substr(taken, cut - taken);
          merged.push_back(std::move(part));
        }
        merged.push_back(backslash);
        taken = cut;
        ++next;
      }
      if (taken < run.text.size()) {
        InlineRun part = run;
        part.text = run.text.substr(taken);
        merged.push_back(std::move(part));
      }
      offset = run_end;
    }
    while (next++ < removed.size()) merged.push_back(backslash);
    cell.runs = std::move(merged);
  }
}

namespace {

std::optional<Table> read_table(std::string_view text, bool with_runs);

}  // namespace

std::optional<Table> parse_table(std::string_view text) { return read_table(text, true); }

namespace {

std::optional<Table> read_table(std::string_view text, bool with_runs) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) return std::nullopt;
  for (const auto& l : lines) {
    // A blank line anywhere rules the text out, the last lines included.
    if (blank(text.substr(l.start, l.end - l.start))) return std::nullopt;
  }
  const Line& delim = lines[1];
  // The delimiter line must hold a pipe of its own, so "a" above "---" is not taken for a table
  // with one column.
  if (unescaped_pipe_positions(text, delim.start, delim.end).empty()) return std::nullopt;
  auto delim_row = split_table_row(text, delim.start, delim.end, delim.ending);
  auto alignments = parse_alignment_row(text, delim_row.cells);
  if (!alignments) return std::nullopt;
  const Line& head = lines[0];
  auto head_row = split_table_row(text, head.start, head.end, head.ending);
  // Only the header has to match the delimiter row in its number of cells; body rows are kept with
  // as many as they have.
  if (head_row.cells.size() != alignments->size()) return std::nullopt;

  Table table;
  table.alignments = std::move(*alignments);
  // Rows are added from top to bottom, which keeps syntax_ranges in the order of the text.
  auto add = [&](SplitRow&& row, TableRow::Kind kind) {
    if (with_runs && kind != TableRow::Kind::Delimiter) parse_cell_runs(text, row.cells);
    table.syntax_ranges.insert(table.syntax_ranges.end(), row.syntax.begin(), row.syntax.end());
    table.rows.push_back(TableRow{std::move(row.cells), kind});
  };
  add(std::move(head_row), TableRow::Kind::Header);
  add(std::move(delim_row), TableRow::Kind::Delimiter);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    add(split_table_row(text, lines[i].start, lines[i].end, lines[i].ending), TableRow::Kind::Body);
  }
  return table;
}

}  // namespace

bool is_table_text(std::string_view text) {
  // Cheap checks first, and no inline runs: layout_kind asks this of every raw block.
  const std::size_t nl = text.find('\n');
  // The pipe is looked for from the first newline on, because read_table needs one in the second
  // line; pipes in the first line alone do not make a table.
  if (nl == std::string_view::npos || text.find('|', nl) == std::string_view::npos) return false;
  return read_table(text, false).has_value();
}

}  // namespace tovel::markdown
