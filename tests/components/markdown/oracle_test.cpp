// Checks the block pass against cmark-gfm (used here only as an oracle) on CommonMark-style
// examples: the lines of every code block, HTML block and thematic break must agree.
#ifdef TOVEL_HAVE_CMARK_GFM

#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commonmark_examples.hpp"
#include "components/markdown/blocks.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;

namespace {

struct Found {
  std::string kind;
  int first_line;
  int last_line;
  bool operator==(const Found&) const = default;
  bool operator<(const Found& o) const {
    return std::tie(first_line, kind, last_line) < std::tie(o.first_line, o.kind, o.last_line);
  }
};

std::string show(const std::vector<Found>& v) {
  std::string out;
  for (const auto& f : v) out += f.kind + " " + std::to_string(f.first_line) + "-" + std::to_string(f.last_line) + "; ";
  return out;
}

int line_of(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

std::vector<Found> ours(std::string_view text) {
  std::vector<Found> out;
  for (const auto& ev : md::scan_block_events(text)) {
    std::string kind;
    switch (ev.kind) {
      case md::BlockEventKind::FencedCode:
      case md::BlockEventKind::IndentedCode: kind = "code"; break;
      case md::BlockEventKind::Html: kind = "html"; break;
      case md::BlockEventKind::Rule: kind = "hr"; break;
      default: continue;
    }
    const std::size_t last = ev.end > ev.start ? ev.end - 1 : ev.start;
    out.push_back({kind, line_of(text, ev.start), line_of(text, last)});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Blank lines that end a block are not part of it for cmark either, but its end line for a
// block closed by the end of a container can point past them; trim to the last non-blank line.
int last_content_line(const std::vector<std::string>& lines, int first, int last) {
  while (last > first && last <= static_cast<int>(lines.size()) &&
         lines[static_cast<std::size_t>(last - 1)].find_first_not_of(" \t>\r") == std::string::npos) {
    --last;
  }
  return last;
}

std::vector<Found> oracle(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::vector<Found> out;
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  cmark_iter* it = cmark_iter_new(doc);
  for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it);
    std::string kind;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_CODE_BLOCK: kind = "code"; break;
      case CMARK_NODE_HTML_BLOCK: kind = "html"; break;
      case CMARK_NODE_THEMATIC_BREAK: kind = "hr"; break;
      default: continue;
    }
    const int first = cmark_node_get_start_line(node);
    int last = last_content_line(lines, first, cmark_node_get_end_line(node));
    if (kind == "html") {
      // cmark's end line of an HTML block closed by its end marker is one short; its literal
      // holds every line of the block.
      const char* literal = cmark_node_get_literal(node);
      const std::string_view lit = literal ? literal : "";
      last = first + static_cast<int>(std::count(lit.begin(), lit.end(), '\n')) - (lit.ends_with('\n') ? 1 : 0);
    }
    out.push_back({kind, first, last});
  }
  cmark_iter_free(it);
  cmark_node_free(doc);
  std::sort(out.begin(), out.end());
  return out;
}


}  // namespace

TEST(BlockOracle, BlockClosedByAnUnmatchedContainerEndsOnItsOwnLastLine) {
  // cmark's source position puts this block's end on the line that closed it; the block
  // itself holds only the fence line.
  EXPECT_EQ(show(ours("> ```\nfoo\n```\n")), "code 1-1; code 3-3; ");
}

TEST(BlockOracle, CodeHtmlAndRulesMatchCmarkGfm) {
  for (const char* example : md::testing::kCommonMarkExamples) {
    EXPECT_EQ(show(ours(example)), show(oracle(example))) << "«" << md::testing::escape(example) << "»";
  }
}

#endif
