#pragma once
// What changed between two texts of a note: a line-level edit script by
// longest common subsequence over the lines that differ, grouped into hunks
// of context, removed and added lines, with the changed words emphasised
// inside a block replaced line for line. Pure: views into the two texts in,
// results owning only their run texts out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::history {

// The largest LCS table (cells) a diff builds, for the lines and for a word pair alike.
inline constexpr std::uint64_t kDiffCellBound = 2'000'000;

struct EditOp {
  enum class Kind : std::uint8_t { Equal, Delete, Insert } kind = Kind::Equal;
  std::size_t old_index = 0;
  std::size_t new_index = 0;
  friend bool operator==(const EditOp&, const EditOp&) = default;
};

enum class HunkKind : std::uint8_t { Context, Added, Removed };

struct DiffRun {
  std::string text;
  bool emphasis = false;
  friend bool operator==(const DiffRun&, const DiffRun&) = default;
};

struct DiffLine {
  std::optional<std::uint32_t> old_line;
  std::optional<std::uint32_t> new_line;
  std::vector<DiffRun> runs;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

struct DiffHunk {
  HunkKind kind = HunkKind::Context;
  std::vector<DiffLine> lines;
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

std::vector<std::string_view> split_diff_lines(std::string_view text);
std::vector<std::string_view> split_words(std::string_view line);
std::vector<EditOp> lcs_edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
void push_run(std::vector<DiffRun>& runs, std::string_view text, bool emphasis);
std::string join_runs(const std::vector<DiffRun>& runs);

// Empty when the two texts have the same lines.
std::vector<DiffHunk> diff_revisions(std::string_view old_text, std::string_view new_text);

struct DiffOutcome {
  bool identical = false;
  std::vector<DiffHunk> hunks;  // identical: at most one context hunk of the new text
};
DiffOutcome diff_or_identical(std::string_view old_text, std::string_view new_text);

std::string_view hunk_kind_label(HunkKind kind);

}  // namespace tovel::history
