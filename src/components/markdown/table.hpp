#pragma once
// Pipe tables: the structure of a raw block's text that reads as a table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "components/markdown/inline.hpp"

namespace tovel::markdown {

enum class Alignment : std::uint8_t { None = 0, Left = 1, Center = 2, Right = 3 };

struct TableCell {
  std::vector<InlineRun> runs;
  std::size_t segment_start = 0;
  std::size_t segment_end = 0;
  std::size_t content_start = 0;
  std::size_t content_end = 0;
};

struct TableRow {
  enum class Kind : std::uint8_t { Header = 0, Delimiter = 1, Body = 2 };
  std::vector<TableCell> cells;
  Kind kind = Kind::Body;
};

using ByteRange = std::pair<std::size_t, std::size_t>;

struct Table {
  std::vector<TableRow> rows;
  std::vector<Alignment> alignments;
  std::vector<ByteRange> syntax_ranges;
};

struct RowPipes {
  std::vector<std::size_t> unescaped;  // positions of separating pipes
  std::vector<std::size_t> escaped;    // positions of the backslash of each "\|"
};

std::optional<Table> parse_table(std::string_view text);
bool is_table_text(std::string_view text);

// The pipes of text[start, end).
RowPipes scan_row_pipes(std::string_view text, std::size_t start, std::size_t end);
std::vector<std::size_t> unescaped_pipe_positions(std::string_view text, std::size_t start, std::size_t end);

struct SplitRow {
  std::vector<TableCell> cells;
  std::vector<ByteRange> syntax;
};
// One line [start, end) followed by a line ending of ending_len bytes.
SplitRow split_table_row(std::string_view text, std::size_t start, std::size_t end, std::size_t ending_len);

std::optional<Alignment> parse_alignment_cell(std::string_view trimmed);
std::optional<std::vector<Alignment>> parse_alignment_row(std::string_view text, const std::vector<TableCell>& cells);

void parse_cell_runs(std::string_view text, std::vector<TableCell>& cells);

}  // namespace tovel::markdown
