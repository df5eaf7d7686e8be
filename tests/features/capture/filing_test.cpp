/*
 * Files captures into journal day pages of a fixture vault and compares the page's bytes, the
 * returned block index and the error kinds with literal expectations. A record goes in through the
 * day-based call, which finds the page itself, or through the note-based call, which takes a read
 * the caller made earlier. After a successful filing, some tests look the entry up again by its
 * id, so the index returned and the index found must agree. Where an existing page is refused a
 * capture, the test checks both the error and that the page kept its bytes.
 */
#include "features/capture/filing.hpp"

#include <gtest/gtest.h>

#include "features/files/journal.hpp"
#include "features/files/listing.hpp"
#include "support.hpp"

namespace tovel::capture {
namespace {

using files::testing::kVaultId;
using files::testing::VaultFixture;

// The values exercise the conversions: the space and parentheses in the URL must come out as %20,
// %28 and %29, the square brackets in the body as parentheses, and the body's line break as two
// separate children. Filed, the record makes four blocks, a lead with three children, and the
// expected pages below spell them out, so a change here changes them too.
CaptureRecord tide_clip() {
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  r.title = "Tide tables";
  r.url = "https://example.org/tides?a b(c)";
  r.note = "Read later";
  r.body = "High water 06:12\nLow water 12:40 [approx]";
  r.captured_at = "2025-05-14T07:30:00Z";
  return r;
}

TEST(CaptureFiling, TheWorkedExampleEndsTheDayPageInItsOwnStyle) {
  struct Case {
    const char* what;
    std::optional<std::string> page;  // nothing: the page does not exist yet
    std::string expected;
    // Zero-based index of the lead among the page's blocks, equal to the number of blocks already
    // there: the heading, `earlier` and `nested` take 0 to 2, so the lead is 3.
    std::size_t lead;
  } cases[] = {
      {"a new page", std::nullopt,
       "- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\n  - Read later\n  - High water 06:12\n"
       "  - Low water 12:40 (approx)\n",
       0},
      {"spaces of width 2, LF", "# Tuesday\n- earlier\n  - nested\n",
       "# Tuesday\n- earlier\n  - nested\n- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\n"
       "  - Read later\n  - High water 06:12\n  - Low water 12:40 (approx)\n",
       3},
      {"tabs, CR LF", "- earlier\r\n\t- nested\r\n",
       "- earlier\r\n\t- nested\r\n- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\r\n"
       "\t- Read later\r\n\t- High water 06:12\r\n\t- Low water 12:40 (approx)\r\n",
       2},
      {"a last line without its line break", "- earlier",
       "- earlier\n- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\n  - Read later\n"
       "  - High water 06:12\n  - Low water 12:40 (approx)\n",
       1},
  };
  for (const auto& c : cases) {
    // A fixture per case, because the cases share one day and a page left by the previous case
    // would change the result.
    VaultFixture v;
    v.record_services();
    if (c.page) v.write("journal/2025-05-14.md", *c.page);
    auto filed = file_capture_into_journal(v.ctx, kVaultId, "2025-05-14", tide_clip(), {});
    ASSERT_TRUE(filed) << c.what << ": " << filed.error().message();
    EXPECT_EQ(*filed, (FiledCapture{"journal/2025-05-14.md", c.lead})) << c.what;
    EXPECT_EQ(v.read("journal/2025-05-14.md"), c.expected) << c.what;
    EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-14", "k3v9q0m2x7ab"),
              (FiledBlock{"2025-05-14", c.lead}))
        << c.what;
    // The save went through the note files' path: history captured, page reindexed.
    ASSERT_FALSE(v.calls->captures.empty()) << c.what;
    // back() needs a non-empty list, so the assertion before it must stay an ASSERT. The recorded
    // string joins the path, the word `save` and the page's new contents with bars.
    EXPECT_EQ(v.calls->captures.back(), "journal/2025-05-14.md|save|" + c.expected) << c.what;
    EXPECT_TRUE(v.indexed_hash("journal/2025-05-14.md")) << c.what;
  }
}

TEST(CaptureFiling, ACaptureWithNothingToLeadLeavesThePageUntouched) {
  VaultFixture v;
  v.write("journal/2025-05-14.md", "- earlier\n");
  // Neither title nor URL is set, and a note alone does not supply the text of a lead.
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  r.note = "only a note";
  auto filed = file_capture_into_journal(v.ctx, kVaultId, "2025-05-14", r, {});
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().message(), "editor error: capture `k3v9q0m2x7ab` has nothing to file");
  EXPECT_EQ(filed.error().kind_name(), "Editor");
  EXPECT_EQ(v.read("journal/2025-05-14.md"), "- earlier\n");
}

TEST(CaptureFiling, APageChangedBetweenTheReadAndTheSaveIsLeftAsItWas) {
  VaultFixture v;
  auto page = files::ensure_journal_day(v.ctx, kVaultId, "2025-05-14", false);
  ASSERT_TRUE(page);
  v.write(*page, "- before\n");
  // This read is taken between the two writes, so it holds `- before` while the disk goes on to
  // hold `- changed meanwhile`.
  auto read = files::read_note_file(v.ctx, kVaultId, *page);
  ASSERT_TRUE(read);
  v.write(*page, "- changed meanwhile\n");
  // The note-based call is used because it accepts the outdated read; the day-based call takes no
  // read from its caller, so the test could not place a write in between.
  auto filed = file_capture_into_note(v.ctx, kVaultId, *page, std::move(*read), tide_clip(), {});
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().kind_name(), "StaleWrite");
  EXPECT_EQ(v.read(*page), "- changed meanwhile\n");
}

TEST(CaptureFiling, AnEntryIsFiledOnlyWhereItReadsBack) {
  VaultFixture v;
  // An HTML block would swallow the entry: a blank line ends it first.
  v.write("journal/2025-05-14.md", "<div>\n");
  auto filed = file_capture_into_journal(v.ctx, kVaultId, "2025-05-14", tide_clip(), {});
  ASSERT_TRUE(filed) << filed.error().message();
  // The page held one line, yet the lead is at 2 and not 1, because the blank line that was put in
  // counts as well.
  EXPECT_EQ(*filed, (FiledCapture{"journal/2025-05-14.md", 2}));
  EXPECT_EQ(v.read("journal/2025-05-14.md"),
            "<div>\n\n- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\n  - Read later\n"
            "  - High water 06:12\n  - Low water 12:40 (approx)\n");
  EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-14", "k3v9q0m2x7ab"), (FiledBlock{"2025-05-14", 2}));

  // A code fence left open would take in anything after it: the capture is refused, the page kept.
  v.write("journal/2025-05-15.md", "```\ncode\n");
  auto refused = file_capture_into_journal(v.ctx, kVaultId, "2025-05-15", tide_clip(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "editor error: capture `k3v9q0m2x7ab` would not read back from its day page");
  EXPECT_EQ(v.read("journal/2025-05-15.md"), "```\ncode\n");

  // A child that reads as a plain bullet alone but not under the lead is escaped.
  CaptureRecord r = tide_clip();
  // With the body gone, the note is the single child, so the page shows the escape and nothing
  // else.
  r.body.reset();
  r.note = "|";
  auto piped = file_capture_into_journal(v.ctx, kVaultId, "2025-05-16", r, {});
  ASSERT_TRUE(piped) << piped.error().message();
  EXPECT_EQ(v.read("journal/2025-05-16.md"),
            "- [Tide tables](https://example.org/tides?a%20b%28c%29) ^k3v9q0m2x7ab\n  - \\|\n");
}

TEST(CaptureFiling, ErrorsOfTheDayPageAreReturned) {
  VaultFixture v;
  // The text has the shape of a day, but February has no 30th; the error concerns the path, not
  // the capture.
  auto bad_day = file_capture_into_journal(v.ctx, kVaultId, "2025-02-30", tide_clip(), {});
  ASSERT_FALSE(bad_day);
  EXPECT_EQ(bad_day.error().kind_name(), "InvalidPath");
  auto unknown = file_capture_into_journal(v.ctx, "ffffffffffffffff", "2025-05-14", tide_clip(), {});
  EXPECT_FALSE(unknown);
}

TEST(CaptureFiling, FindingAFiledCapture) {
  VaultFixture v;
  // The blocks count a, b, c, d from 0, nested ones included. Both c and d carry the id, and the
  // search must give the first of them, 2.
  v.write("journal/2025-05-14.md", "- a ^other1\n- b\n  - c ^k3v9q0m2x7ab\n- d ^k3v9q0m2x7ab\n");
  v.write("journal/2025-05-15.md", "- \xff ^k3v9q0m2x7ab\n");
  EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-14", "k3v9q0m2x7ab"), (FiledBlock{"2025-05-14", 2}));
  EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-14", "absent1"), std::nullopt);
  EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-15", "k3v9q0m2x7ab"), std::nullopt);  // not UTF-8
  EXPECT_EQ(find_filed_capture_block(*v.state, kVaultId, "2025-05-16", "k3v9q0m2x7ab"), std::nullopt);  // no page
  // An unknown vault gives the same empty answer as a missing page, not an error.
  EXPECT_EQ(find_filed_capture_block(*v.state, "ffffffffffffffff", "2025-05-14", "k3v9q0m2x7ab"), std::nullopt);
}

}  // namespace
}  // namespace tovel::capture
