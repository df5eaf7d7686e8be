/*
 * Checks how a block's text is cut into display runs: leading markers and trailing anchors come
 * out as syntax, and a trailing date field carries its own mark. The hand-written cases flatten
 * the runs into small comparable records. The second test feeds generated notes through the parser
 * and asks only that the runs of a block, joined in order, give back its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/markdown/display.hpp"
#include "components/markdown/parse.hpp"
#include "note_generator.hpp"

namespace md = tovel::markdown;
namespace mt = tovel::markdown::testing;

namespace {

struct R {
  std::string text;
  bool syntax;
  bool task_fields;
  bool operator==(const R&) const = default;
};

std::vector<R> summary(const std::vector<md::InlineRun>& runs) {
  std::vector<R> out;
  for (const auto& r : runs) {
    // Marks are listed from the outermost to the innermost, so only the last one tells what the
    // run itself is. The empty check must come first, because back() on an empty vector is
    // undefined.
    const bool tf = !r.marks.empty() && r.marks.back().kind == md::MarkKind::TaskFields;
    out.push_back({r.text, r.syntax, tf});
  }
  return out;
}

}  // namespace

TEST(BlockDisplayRuns, MarkersTaskFieldsAndAnchors) {
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Bullet, "## Intro")),
            (std::vector<R>{{"## ", true, false}, {"Intro", false, false}}));
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Task, "Pay rent 📅 2024-05-01 ^a1")),
            (std::vector<R>{{"Pay rent ", false, false}, {"📅 2024-05-01", false, true}, {" ^a1", true, false}}));
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Task, "📅 2024-05-01")),
            (std::vector<R>{{"📅 2024-05-01", false, true}}));
  // Text after the date means the field is no longer trailing, so the whole string stays one plain
  // run.
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Task, "x 📅 2024-05-01 y")),
            (std::vector<R>{{"x 📅 2024-05-01 y", false, false}}));
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Paragraph, "# not")),
            (std::vector<R>{{"# not", false, false}}));
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Quote, "[!warning]- Careful")),
            (std::vector<R>{{"[!warning]-", true, false}, {" Careful", false, false}}));
  EXPECT_EQ(summary(md::block_display_runs(md::BlockKind::Ordered, "> quoted")),
            (std::vector<R>{{"> ", true, false}, {"quoted", false, false}}));
  // Inline marks still apply in the inline part.
  const auto runs = md::block_display_runs(md::BlockKind::Task, "**a** ⏳ 2024-01-01");
  // Stops the test before runs[1] could be out of range. Run 0 is the opening delimiter, so the
  // bold text is run 1.
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(runs[1].marks.front().kind, md::MarkKind::Strong);
}

TEST(BlockDisplayRuns, RunsGiveBackTheBlockText) {
  // The fixed seed makes a failing note come up again on the next run.
  mt::Rng rng(99);
  for (int i = 0; i < 60; ++i) {
    const auto doc = md::parse_document(mt::generate_note(rng, 2000));
    for (const auto& b : doc.blocks) {
      std::string joined;
      for (const auto& r : md::block_display_runs(b.block.kind, b.block.text)) {
        EXPECT_FALSE(r.text.empty());
        joined += r.text;
      }
      ASSERT_EQ(joined, b.block.text);
    }
  }
}
