/*
 * Table tests for the functions that turn captured text, addresses and asset paths into something
 * that can stand in a Markdown line. Inputs include control characters, broken UTF-8 and text that
 * imitates links, anchors and list markers. Outputs are compared byte for byte, so a change in
 * trimming, escaping or percent-encoding shows up here.
 */
#include "features/capture/sanitize.hpp"

#include <gtest/gtest.h>

namespace tovel::capture {
namespace {

TEST(CaptureSanitisers, ControlCharactersAndBrackets) {
  struct Case {
    // Literals in the table are split after some escapes, as in "\x01" "b", because a hex escape
    // takes in every hex digit that follows. The row with NULs passes its length, 5, since a plain
    // C string would end at the first NUL.
    std::string in, blanked, neutralized;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\ta\x01" "b\x7f" "c\xc2\x85" "d\xc2\x9f" "e\r\n", "a b c d e", "a b c d e"},
      {"\xc2\xa0 x \xe2\x80\x83", "x", "x"},  // Unicode white space is trimmed
      {"[x] ]", "[x] ]", "(x) )"},
      {"[[]]", "[[]]", "(())"},
      {"\x01\x02", "", ""},
      {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},
      // A lead byte without its continuation keeps the next character; NULs after a cut sequence blank.
      {"\xc2" "A", "\xef\xbf\xbd" "A", "\xef\xbf\xbd" "A"},
      {std::string("x\xed\x00\x00y", 5), "x\xef\xbf\xbd  y", "x\xef\xbf\xbd  y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blank_control_characters(c.in), c.blanked) << c.in;
    EXPECT_EQ(neutralize_link_brackets(c.in), c.neutralized) << c.in;
  }
}

TEST(CaptureSanitisers, LinkDestinationsArePercentEncoded) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://example.org/tides?a b(c)", "https://example.org/tides?a%20b%28c%29"},
      {"https://x/\"<>\\", "https://x/%22%3C%3E%5C"},
      {"https://x/\t\x7f", "https://x/%09%7F"},
      {"https://x/\xc2\x85\xc2\xa0\xe3\x80\x80", "https://x/%C2%85%C2%A0%E3%80%80"},
      {"https://x/caf\xc3\xa9?q=[1]#f", "https://x/caf\xc3\xa9?q=[1]#f"},
  };
  // Encoding goes byte by byte with upper-case hex: U+3000 is E3 80 80 and becomes %E3%80%80,
  // while an accented letter and square brackets pass unchanged.
  for (const auto& c : cases) EXPECT_EQ(escape_link_destination(c.in), c.out) << c.in;
}

TEST(CaptureSanitisers, WebAddresses) {
  // The last one shows that the scheme and its colon are enough, without slashes. A leading space,
  // below, is not trimmed away.
  for (const char* yes : {"http://x", "https://x", "HTTPS://x", "hTtP:x"}) EXPECT_TRUE(is_web_url(yes)) << yes;
  for (const char* no : {"ftp://x", "mailto:a@b", "example.org", "", "https//x", " https://x", "httpss://x"}) {
    EXPECT_FALSE(is_web_url(no)) << no;
  }
}

TEST(CaptureSanitisers, LinesAreMadeSafeOrRefused) {
  struct Case {
    std::string text, suffix;
    // Unset would mean that the line is refused.
    std::optional<std::string> safe;
  } cases[] = {
      {"Read later", "", "Read later"},
      {"# Title", "", "\\# Title"},
      {"> quoted", "", "\\> quoted"},
      {"1. first", " ^k3v9q0m2x7ab", "1. first"},
      {"[ ] box", "", "\\[ ] box"},
      {"- nested", "", "- nested"},  // a bullet's own text may start with a list marker
      {"hello", " ^k3v9q0m2x7ab", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_line_safe(c.text, c.suffix), c.safe) << c.text;
}

TEST(CaptureSanitisers, CapturedLinesAreDefused) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"see ^abc123", "see \\^abc123"},
      {"![[x]]", "! [[x]]"},
      {"[[wiki]] and ![[a]] ![[b]]", "[[wiki]] and ! [[a]] ! [[b]]"},
      {"Low water 12:40 [approx]", "Low water 12:40 (approx)"},
      {"[[[x]]]", "[[(x]])"},
      {"\t a\x01 ", "a"},
      {"", ""},
  };
  // Double brackets are paired from the left: in `[[[x]]]` the first two stay and the third turns
  // into a parenthesis, and likewise on the closing side. The space put into `![[` leaves a link
  // where an embed stood.
  for (const auto& c : cases) EXPECT_EQ(defuse_captured_line(c.in), c.out) << c.in;
}

TEST(CaptureSanitisers, AssetLinkPaths) {
  struct Case {
    std::string text;
    // Parsing asks for one plain name directly under `assets/`; filing also rules out double
    // brackets and control characters, so a path can parse and still not be fileable.
    bool parses, fileable;
  } cases[] = {
      {"assets/photo.jpg", true, true},
      {"assets/a b.png", true, true},
      {"assets/", false, false},
      {"assets/.", false, false},
      {"assets/..", false, false},
      {"assets/a/b.png", false, false},
      {"attachments/a.png", false, false},
      {"assets/x]]y.png", true, false},
      {"assets/x[[y.png", true, false},
      {"assets/x\ny.png", true, false},
      {"assets/x\xc2\x9fy.png", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_asset_link_path(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(is_fileable_asset_link(c.text), c.fileable) << c.text;
  }
  // The result is the name without its folder.
  EXPECT_EQ(parse_asset_link_path("assets/photo.jpg"), "photo.jpg");
}

}  // namespace
}  // namespace tovel::capture
