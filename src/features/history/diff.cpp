/*
 * Compares two texts line by line and returns hunks of context, removed and added lines, with
 * changed words marked inside paired lines. diff_revisions strips the common start and end, runs
 * the longest-common-subsequence script on the middle and groups the result into hunks. The same
 * script then runs on the words of matching removed and added lines. Both uses check a size bound
 * first, because the script's table grows with the product of its input lengths. diff_or_identical
 * wraps this for callers that also want the text when nothing changed.
 */
#include "features/history/diff.hpp"

#include <algorithm>

namespace tovel::history {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// a × b within the bound, computed without overflow.
bool within_bound(std::uint64_t a, std::uint64_t b) { return a == 0 || b <= kDiffCellBound / a; }

DiffLine make_diff_line(std::optional<std::uint32_t> old_line, std::optional<std::uint32_t> new_line,
                        std::string_view text) {
  DiffLine line{old_line, new_line, {}};
  line.runs.push_back(DiffRun{std::string(text), false});
  return line;
}

// Turns a zero-based index into the one-based line number stored in a DiffLine.
std::uint32_t number(std::size_t index) { return static_cast<std::uint32_t>(index + 1); }

// Joins a line to the last hunk when the kind matches, so neighbouring hunks always differ in
// kind.
void append_line(std::vector<DiffHunk>& hunks, HunkKind kind, DiffLine line) {
  if (hunks.empty() || hunks.back().kind != kind) hunks.push_back(DiffHunk{kind, {}});
  hunks.back().lines.push_back(std::move(line));
}

// Splits a removed line and the added line paired with it into runs, marking the words found on
// one side only. The text of each line stays the same; only its division into runs changes.
void emphasise(DiffLine& removed, DiffLine& added) {
  const std::string old_text = join_runs(removed.runs);
  const std::string new_text = join_runs(added.runs);
  const auto a = split_words(old_text);
  const auto b = split_words(new_text);
  std::vector<DiffRun> old_runs;
  std::vector<DiffRun> new_runs;
  if (within_bound(a.size(), b.size())) {
    for (const EditOp& op : lcs_edit_script(a, b)) {
      switch (op.kind) {
        case EditOp::Kind::Equal:
          push_run(old_runs, a[op.old_index], false);
          push_run(new_runs, b[op.new_index], false);
          break;
        case EditOp::Kind::Delete: push_run(old_runs, a[op.old_index], true); break;
        case EditOp::Kind::Insert: push_run(new_runs, b[op.new_index], true); break;
      }
    }
  } else {
    // Too many words to compare: each line stays one unmarked run.
    old_runs.push_back(DiffRun{old_text, false});
    new_runs.push_back(DiffRun{new_text, false});
  }
  removed.runs = std::move(old_runs);
  added.runs = std::move(new_runs);
}

}  // namespace

std::string_view hunk_kind_label(HunkKind kind) {
  switch (kind) {
    case HunkKind::Added: return "added";
    case HunkKind::Removed: return "removed";
    case HunkKind::Context: break;
  }
  return "context";
}

// A final newline ends the last line and does not open an empty one, so "a" and "a\n" both give
// one line. Empty lines inside are kept. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

// Each token is a word with the blanks after it, so the tokens joined give back the line: "  a b"
// becomes "  ", "a " and "b". Leading blanks form a token of their own.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    while (i < line.size() && blank(line[i])) ++i;
    tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Cell (i, j) holds the length of the longest common subsequence of a from i and b from j, so the
// table is filled from the end and then read from the start. For a = {x, y} and b = {y}, the cell
// after skipping x is 1, so x is deleted and y kept.
std::vector<EditOp> lcs_edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  const std::size_t width = m + 1;
  std::vector<std::uint64_t> table((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return table[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<EditOp> ops;
  ops.reserve(n + m);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ops.push_back({EditOp::Kind::Equal, i++, j++});
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ops.push_back({EditOp::Kind::Insert, 0, j++});
    } else {
      // Ties go to Delete, so a replaced line gives its removal before its addition, the order the
      // pairing in diff_revisions looks for.
      ops.push_back({EditOp::Kind::Delete, i++, 0});
    }
  }
  for (; i < n; ++i) ops.push_back({EditOp::Kind::Delete, i, 0});
  for (; j < m; ++j) ops.push_back({EditOp::Kind::Insert, 0, j});
  return ops;
}

void push_run(std::vector<DiffRun>& runs, std::string_view text, bool emphasis) {
  if (!runs.empty() && runs.back().emphasis == emphasis) {
    runs.back().text.append(text);
    return;
  }
  runs.push_back(DiffRun{std::string(text), emphasis});
}

std::string join_runs(const std::vector<DiffRun>& runs) {
  std::string out;
  for (const auto& r : runs) out += r.text;
  return out;
}

std::vector<DiffHunk> diff_revisions(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto old_lines = split_diff_lines(old_text);
  const auto new_lines = split_diff_lines(new_text);
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  std::size_t p = 0;
  while (p < std::min(n, m) && old_lines[p] == new_lines[p]) ++p;
  std::size_t s = 0;
  while (s < std::min(n, m) && old_lines[n - 1 - s] == new_lines[m - 1 - s]) ++s;
  // The suffix is counted without regard to the prefix, so the two can overlap. For {a, a} against
  // {a, a, a} both are 2; the cap makes s 0 and leaves one added line.
  s = std::min(s, std::min(n, m) - p);
  const std::size_t a = n - p - s;
  const std::size_t b = m - p - s;

  std::vector<DiffHunk> hunks;
  if (!within_bound(a, b)) {
    // Too large a middle to diff: the whole old text out, the whole new text in.
    for (std::size_t i = 0; i < n; ++i) append_line(hunks, HunkKind::Removed, make_diff_line(number(i), {}, old_lines[i]));
    for (std::size_t j = 0; j < m; ++j) append_line(hunks, HunkKind::Added, make_diff_line({}, number(j), new_lines[j]));
    return hunks;
  }
  const std::vector<std::string_view> old_mid(old_lines.begin() + static_cast<std::ptrdiff_t>(p),
                                              old_lines.begin() + static_cast<std::ptrdiff_t>(n - s));
  const std::vector<std::string_view> new_mid(new_lines.begin() + static_cast<std::ptrdiff_t>(p),
                                              new_lines.begin() + static_cast<std::ptrdiff_t>(m - s));
  for (std::size_t k = 0; k < p; ++k) append_line(hunks, HunkKind::Context, make_diff_line(number(k), number(k), old_lines[k]));
  for (const EditOp& op : lcs_edit_script(old_mid, new_mid)) {
    // The script's indices count from the start of the middle, so the prefix length is added back.
    // On a delete or insert the index of the other side is a placeholder and is not used.
    const std::size_t i = op.old_index + p;
    const std::size_t j = op.new_index + p;
    switch (op.kind) {
      case EditOp::Kind::Equal: append_line(hunks, HunkKind::Context, make_diff_line(number(i), number(j), old_lines[i])); break;
      case EditOp::Kind::Delete: append_line(hunks, HunkKind::Removed, make_diff_line(number(i), {}, old_lines[i])); break;
      case EditOp::Kind::Insert: append_line(hunks, HunkKind::Added, make_diff_line({}, number(j), new_lines[j])); break;
    }
  }
  for (std::size_t k = 0; k < s; ++k) {
    append_line(hunks, HunkKind::Context, make_diff_line(number(n - s + k), number(m - s + k), old_lines[n - s + k]));
  }
  // Texts that differ only in a final newline split into equal lines; they count as unchanged.
  if (std::all_of(hunks.begin(), hunks.end(), [](const DiffHunk& h) { return h.kind == HunkKind::Context; })) return {};
  for (std::size_t h = 0; h + 1 < hunks.size(); ++h) {
    DiffHunk& removed = hunks[h];
    DiffHunk& added = hunks[h + 1];
    if (removed.kind != HunkKind::Removed || added.kind != HunkKind::Added) continue;
    // Lines are paired by position, which is only done when both hunks have the same number of
    // lines.
    if (removed.lines.size() != added.lines.size()) continue;
    for (std::size_t k = 0; k < removed.lines.size(); ++k) emphasise(removed.lines[k], added.lines[k]);
  }
  return hunks;
}

// Reports identical when there are no hunks, and then gives the whole new text as one context
// hunk, or no hunk at all if that text is empty.
DiffOutcome diff_or_identical(std::string_view old_text, std::string_view new_text) {
  auto hunks = diff_revisions(old_text, new_text);
  if (!hunks.empty()) return DiffOutcome{false, std::move(hunks)};
  DiffOutcome out{true, {}};
  const auto lines = split_diff_lines(new_text);
  if (lines.empty()) return out;
  DiffHunk context{HunkKind::Context, {}};
  for (std::size_t i = 0; i < lines.size(); ++i) context.lines.push_back(make_diff_line(number(i), number(i), lines[i]));
  out.hunks.push_back(std::move(context));
  return out;
}

}  // namespace tovel::history
