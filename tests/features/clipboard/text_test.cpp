/*
 * Drives the clipboard's text calls against an in-memory board, so no display server is involved.
 * The fixture puts a SystemClipboard over a MemoryBackend and captures the log; a test sets
 * contents or refusals on the board, calls through the system clipboard, then looks at the board,
 * the result and the log lines. Copies and reads both normalise line endings, and a failed copy is
 * returned to the caller, while a failed primary write shows up in the log alone.
 */
#include "features/clipboard/text.hpp"

#include <gtest/gtest.h>

#include "features/clipboard/primary/primary.hpp"
#include "features/clipboard/support.hpp"
#include "support/log_capture.hpp"

namespace tovel::clipboard {
namespace {

using testing::memory_system;
using tovel::testing::LogCapture;

// Only the order CR LF counts as one ending, so "\r\r\n" is a lone CR plus a pair and gives two
// line feeds, and "\n\r" gives two as well. Other bytes, such as those of multi-byte UTF-8
// letters, pass through unchanged.
TEST(NormalizeLineEndings, EveryCarriageReturnBecomesOneLineFeed) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\r", "\n"},
      {"\r\r\n", "\n\n"},
      {"\n\r", "\n\n"},
      {"end\r", "end\n"},
      {"x\r\n\r\ny", "x\n\ny"},
      {"caf\xc3\xa9\r\n\xe2\x82\xac", "caf\xc3\xa9\n\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line_endings(c.in), c.out) << tovel::detail::debug_quote(c.in);
}

class TextTest : public ::testing::Test {
 protected:
  // Must stay declared before system: members are initialised in declaration order, and
  // memory_system receives this pointer.
  std::shared_ptr<MemoryBackend> board = std::make_shared<MemoryBackend>();
  std::shared_ptr<SystemClipboard> system = memory_system(board);
  LogCapture log;
};

TEST_F(TextTest, CopyNormalisesAndLogsTheNormalisedSize) {
  const struct {
    std::string_view text;
    std::string_view stored;
    // Counted after normalising: "a\r\nb\rc\n" is 7 bytes going in, and the log says 6.
    std::string_view bytes;
  } cases[] = {{"a\r\nb\rc\n", "a\nb\nc\n", "bytes=6"}, {"", "", "bytes=0"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(copy_text(*system, c.text));
    // std::get throws if the board holds no string, so the second case also shows that copying ""
    // stores an empty text instead of leaving the board without content.
    EXPECT_EQ(std::get<std::string>(board->content(Selection::Clipboard)), c.stored);
    EXPECT_FALSE(board->last_write_excluded());
    // The capture keeps the lines of earlier rounds, hence back() for the newest write.
    const auto lines = log.matching("clipboard write");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("tovel::features::clipboard:"), std::string::npos) << lines.back();
    for (auto part : {std::string_view("route=text"), c.bytes, std::string_view("outcome=written")})
      EXPECT_NE(lines.back().find(part), std::string::npos) << lines.back();
  }
}

TEST_F(TextTest, RefusedCopyFailsWithTheClipboardsTextAndLogsRefused) {
  board->refuse_writes(Selection::Clipboard, "selection owner vanished");
  auto copied = copy_text(*system, "x");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "clipboard error: selection owner vanished");
  const auto lines = log.matching("clipboard write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("outcome=refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("selection owner vanished"), std::string::npos) << lines[0];
}

// A clipboard that is empty or holds an image is a successful read of "", not an error. Callers
// can't tell it from an empty text.
TEST_F(TextTest, ReadNormalisesAndAnswersEmptyWithoutText) {
  const struct {
    MemoryBackend::Content held;
    std::string_view expected;
  } cases[] = {
      {std::string("one\r\ntwo\r"), "one\ntwo\n"},
      {std::monostate{}, ""},
      {RgbaImage{1, 1, {1, 2, 3, 4}}, ""},
  };
  for (const auto& c : cases) {
    // Fills the board directly, not through copy_text, which would log a write and spoil the zero
    // count below.
    board->put(Selection::Clipboard, c.held);
    auto read = read_clipboard_text(*system);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
  }
  EXPECT_EQ(log.count("clipboard"), 0u);  // reading logs nothing
}

TEST_F(TextTest, OtherReadFailuresAreClipboardErrors) {
  board->refuse_reads("X11 server connection lost");
  auto read = read_clipboard_text(*system);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(AppError::Variant::Clipboard));
  EXPECT_EQ(read.error().message(), "clipboard error: X11 server connection lost");
}

TEST(TextWithoutConnection, EveryUseAnswersTheKeptError) {
  SystemClipboard headless;
  auto failed = std::make_shared<SystemClipboard>();
  failed->connect(std::unexpected(AppError::clipboard("cannot open display :9")), {});
  // The second round shows that the first use doesn't consume the kept error.
  for (int round = 0; round < 2; ++round) {
    auto copied = copy_text(headless, "x");
    auto read = read_clipboard_text(headless);
    ASSERT_FALSE(copied);
    ASSERT_FALSE(read);
    EXPECT_EQ(copied.error().message(), "clipboard error: " + std::string(kNoDisplayText));
    EXPECT_EQ(read.error().message(), copied.error().message());
    auto copied_failed = copy_text(*failed, "x");
    ASSERT_FALSE(copied_failed);
    EXPECT_EQ(copied_failed.error().message(), "clipboard error: cannot open display :9");
  }
}

TEST_F(TextTest, PrimaryWritesThroughAFreshConnectionAndLogsUnderItsTarget) {
  set_primary_selection(*system, "m\r\nn");
  EXPECT_EQ(std::get<std::string>(board->content(Selection::Primary)), "m\nn");
  // The two selections are separate: a primary write leaves the clipboard as it was.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(board->content(Selection::Clipboard)));
  const auto lines = log.matching("clipboard write");
  ASSERT_EQ(lines.size(), 1u);
  for (auto part : {"tovel::features::clipboard::primary", "route=primary", "bytes=3", "outcome=written"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
}

TEST_F(TextTest, RefusedPrimaryIsADebugLineOnly) {
  board->refuse_writes(Selection::Primary, "no primary selection in this session");
  set_primary_selection(*system, "x");
  // A declined primary write gives no "clipboard write" line at all, unlike a refused copy, which
  // logs one with outcome=refused.
  EXPECT_EQ(log.count("clipboard write"), 0u);
  const auto lines = log.matching(kPrimaryDeclined);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no primary selection in this session"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tovel::clipboard
