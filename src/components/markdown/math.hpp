#pragma once
// Dollar math: "$...$" inline and "$$...$$" display, yielding to code spans.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovel::markdown {

struct MathSpan {
  std::size_t start = 0;  // the first "$"
  std::size_t end = 0;    // after the last "$"
  bool display = false;
  bool operator==(const MathSpan&) const = default;
};

// Finds the dollar math of one run of inline text, left to right. Rules: a backslash escapes
// the next punctuation byte; a code span is skipped whole; "$$" opens display math closed by
// the next "$$"; a single "$" opens inline math when no white space follows it, closed by the
// next "$" on the same line that follows no white space or backslash and precedes no digit.
// Linear in the text's size.
std::vector<MathSpan> scan_dollar_math(std::string_view text);

// Position of the next run of exactly n backticks at or after from (runs of another length
// are stepped over whole), or npos. Linear per call.
std::size_t next_backtick_run(std::string_view text, std::size_t from, std::size_t n);

// Answers next_backtick_run for calls whose start positions never decrease, in amortised
// linear time over all calls.
class BacktickFinder {
 public:
  explicit BacktickFinder(std::string_view text) : text_(text) {}
  std::size_t find(std::size_t from, std::size_t n);

 private:
  struct Entry {
    std::size_t n;
    std::size_t from;
    std::size_t result;
  };
  std::string_view text_;
  std::vector<Entry> cache_;
};

}  // namespace tovel::markdown
