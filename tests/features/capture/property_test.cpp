// Random captures filed into day pages of every indentation style and line ending: the page's earlier
// bytes stay, the capture id anchors exactly one block, no other new block carries an anchor, and the
// new blocks parse back as they were built.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "features/capture/entry.hpp"
#include "features/capture/filing.hpp"
#include "features/capture/sanitize.hpp"
#include "support.hpp"

namespace tovel::capture {
namespace {

namespace md = markdown;
using files::testing::kVaultId;
using files::testing::VaultFixture;

// Fragments that become markup when joined, such as brackets, fences, list markers and control
// characters. `ID` is a placeholder that Gen::text replaces with the capture's own id, so that
// captured text can imitate the real anchor.
constexpr const char* kPieces[] = {
    "word", " ", " ", "Tide", "caf\xc3\xa9", "\x01", "\x7f", "\xc2\x85", "\t", "\r\n", "\n", "\n", "[", "]", "[[", "]]",
    "![[", " ^abc123", " ^ID", "^ID", "#", "# ", ">", "> ", "1.", "1. ", "- [ ] ", "- ", "* ", "(", ")", "`", "```",
    "*", "|", "| a | b |", "---", "\\", "<div>", "$$", "~~~", "[t](https://y.org/a(b))", "[t](https://y.org/p q)",
    "    ", "&amp;", "%", "\"",
};

// A mix of web addresses, other schemes and the empty string; the last one ends in what looks like
// the capture's own anchor once `ID` is replaced.
constexpr const char* kUrls[] = {"https://example.org/tides?a b(c)", "http://x.org/[y]", "HTTPS://X.ORG/\"q\"",
                                 "ftp://x.org/", "mailto:a@b.org", "", "https://x.org/ ^ID"};

struct Page {
  const char* text;  // nullptr: the day page does not exist yet
};
constexpr Page kPages[] = {
    {nullptr},
    {"# Day\n- one\n  - two\n"},
    {"- one\n    - two\n        - three\n"},
    {"- one\r\n\t- two\r\n"},
    {"- one\n\t- two\n"},
    {"Intro\r\n- one\r\n  - two\r\n"},
    {"- [ ] task\n  1. numbered\n"},
};

// One seeded engine feeds every choice, so a run repeats with the same standard library. Another
// library may give other cases, because the standard fixes the engine's output but not the
// distribution's.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Both bounds of the distribution are inclusive, hence n - 1; n must be at least 1, since 0
  // would wrap around to the largest value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  std::string text(std::string_view id, std::size_t max_pieces) {
    std::string out;
    const std::size_t n = below(max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) {
      std::string piece = kPieces[below(std::size(kPieces))];
      // One replacement is enough, as no piece holds `ID` twice.
      if (const auto at = piece.find("ID"); at != std::string::npos) piece.replace(at, 2, id);
      out += piece;
    }
    return out;
  }
  std::optional<std::string> maybe_text(std::string_view id, std::size_t max_pieces) {
    // One time in three the field is unset. Otherwise it may still be an empty string, as text()
    // can pick zero pieces, so both forms occur.
    if (below(3) == 0) return std::nullopt;
    return text(id, max_pieces);
  }

 private:
  std::mt19937_64 rng_;
};

bool same_block(const md::Block& a, const md::Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.text == b.text && a.heading_level == b.heading_level &&
         a.quote_depth == b.quote_depth && a.task_state == b.task_state && a.ordinal == b.ordinal && a.lang == b.lang;
}

TEST(CaptureFilingProperty, RandomCapturesFileIntoEveryPageStyle) {
  VaultFixture v;
  Gen gen(20250514);
  std::size_t filed_count = 0, markdown_count = 0;
  // 336 is 12 months of 28 days, so each case has a day page to itself although they share one
  // vault.
  for (int i = 0; i < 336; ++i) {
    char day[11];
    // Case 29 gives 2025-02-02 and case 335 gives 2025-12-28. Stopping at day 28 keeps the date
    // valid in February; the text is 10 characters plus the terminating NUL.
    std::snprintf(day, sizeof day, "2025-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
    const std::string page = "journal/" + std::string(day) + ".md";

    CaptureRecord r;
    r.id = "k3v9q0m2x7ab";
    if (gen.below(4) != 0) {
      std::string url = kUrls[gen.below(std::size(kUrls))];
      if (const auto at = url.find("ID"); at != std::string::npos) url.replace(at, 2, r.id);
      r.url = url;
    }
    // The order of these draws is part of the test data: adding, removing or moving one changes
    // the rest of this case and the cases after it.
    r.title = gen.maybe_text(r.id, 4);
    r.note = gen.maybe_text(r.id, 6);
    r.body = gen.maybe_text(r.id, 24);
    r.body_format = gen.coin() ? BodyFormat::Markdown : BodyFormat::Text;
    const Page& p = kPages[gen.below(std::size(kPages))];
    if (p.text) v.write(page, p.text);
    const std::string before = p.text ? p.text : "";
    const std::string trace = "case " + std::to_string(i) + " url=" + ::testing::PrintToString(r.url) +
                              " title=" + ::testing::PrintToString(r.title) + " note=" + ::testing::PrintToString(r.note) +
                              " body=" + ::testing::PrintToString(r.body) +
                              (r.body_format == BodyFormat::Markdown ? " markdown" : " text") +
                              " page=" + ::testing::PrintToString(before);

    auto filed = file_capture_into_journal(v.ctx, kVaultId, day, r, {});
    // The marker keeps a missing page distinct from an empty one.
    const std::string after = v.read(page).value_or("<absent>");
    if (!filed) {
      // This is the one refusal accepted here; a capture turned down because it would not read
      // back fails the test.
      ASSERT_EQ(filed.error().message(), "editor error: capture `k3v9q0m2x7ab` has nothing to file") << trace;
      ASSERT_EQ(after, before) << trace;
      continue;
    }
    ++filed_count;
    if (r.body && r.body_format == BodyFormat::Markdown && r.url && is_web_url(*r.url)) ++markdown_count;

    // The earlier bytes stay as they were.
    ASSERT_TRUE(after.starts_with(before)) << trace << "\nafter=" << ::testing::PrintToString(after);

    // Parsing the earlier text alone gives the number of old blocks, which is also the index where
    // the new ones must begin.
    const md::Document old_doc = md::parse_document(before);
    const md::Document doc = md::parse_document(after);
    const std::size_t start = old_doc.blocks.size();
    ASSERT_EQ(filed->lead, start) << trace;

    // Exactly one block carries the capture id, the lead; no other new block carries an anchor.
    std::size_t carrying = 0;
    for (std::size_t k = 0; k < doc.blocks.size(); ++k) {
      // Old blocks are searched too, so the count of one covers the whole page and not just the
      // new entry.
      const auto anchor = md::find_block_anchor(doc.blocks[k].block.text);
      if (anchor && anchor->id == r.id) ++carrying;
      if (k > start) {
        EXPECT_FALSE(anchor) << trace << "\nblock " << k << ": " << doc.blocks[k].block.text;
      }
    }
    ASSERT_EQ(carrying, 1u) << trace << "\nafter=" << ::testing::PrintToString(after);
    ASSERT_TRUE(md::find_block_anchor(doc.blocks[start].block.text)) << trace;

    // The new blocks parse back as built.
    const auto entry = render_capture_entry(r, note_style_of(old_doc), {});
    ASSERT_TRUE(entry) << trace;
    // Must stop the test on a mismatch, since the loop below indexes the page's blocks by the
    // entry's children.
    ASSERT_EQ(doc.blocks.size(), start + 1 + entry->children.size()) << trace << "\nafter=" << ::testing::PrintToString(after);
    // Fields not set here keep their defaults, so the comparison also requires that the lead is
    // not nested, quoted, numbered or a task.
    md::Block lead;
    lead.kind = md::BlockKind::Bullet;
    lead.text = entry->lead + " ^" + r.id;
    EXPECT_TRUE(same_block(doc.blocks[start].block, lead)) << trace;
    for (std::size_t k = 0; k < entry->children.size(); ++k) {
      EXPECT_TRUE(same_block(doc.blocks[start + 1 + k].block, entry->children[k]))
          << trace << "\nchild " << k << ": " << ::testing::PrintToString(doc.blocks[start + 1 + k].block.text)
          << " built " << ::testing::PrintToString(entry->children[k].text);
    }
  }
  // The generator reaches both kinds of body often enough to mean something.
  EXPECT_GT(filed_count, 150u);
  EXPECT_GT(markdown_count, 30u);
}

}  // namespace
}  // namespace tovel::capture
