/*
 * Checks the inline parser, which turns text into a flat list of runs, each with its marks and
 * flags. Most tests compare a compact printout of the runs or pick out a single mark to look at
 * its fields. The later ones call the math, backtick and link helpers directly, and compare the
 * indexed way of reading link destinations with the plain reader on repeated and random input.
 */
#include <gtest/gtest.h>

#include "components/markdown/inline.hpp"
#include "summary.hpp"

namespace md = tovel::markdown;

namespace {

// "text{marks}flags" per run; marks by number, flags s(yntax) c(onceal) r(eference).
std::string runs_of(std::string_view text) {
  std::string out;
  // Collected beside the printout so that each call also proves that no byte was lost, repeated or
  // moved, whatever the caller compares.
  std::string joined;
  for (const auto& r : md::parse_inline_runs(text)) {
    joined += r.text;
    if (!out.empty()) out += " ";
    out += "'" + r.text + "'";
    if (!r.marks.empty()) {
      out += "{";
      for (std::size_t i = 0; i < r.marks.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(static_cast<int>(r.marks[i].kind));
      }
      out += "}";
    }
    if (r.syntax) out += "s";
    if (r.conceal) out += "c";
    if (r.reference) out += "r";
  }
  EXPECT_EQ(joined, text) << "runs must concatenate to the text";
  return out;
}

// Gives the first mark of that kind in text order, copied out because the runs are destroyed on
// return. Tests that use the result with an arrow rely on the mark being there.
std::optional<md::Mark> mark_of(std::string_view text, md::MarkKind kind) {
  for (const auto& r : md::parse_inline_runs(text)) {
    for (const auto& m : r.marks) {
      if (m.kind == kind) return m;
    }
  }
  return std::nullopt;
}

}  // namespace

TEST(BlockAnchor, FindAndSplit) {
  // The offset is that of the space before the caret, not of the caret: in "a ^b ^c" the last
  // anchor starts at 4. The space therefore belongs to the anchor when the text is split.
  EXPECT_EQ(md::find_block_anchor("a ^x1"), (md::BlockAnchor{1, "x1"}));
  // An id takes no capitals or hyphen, must not be empty, must reach the end of the text and needs
  // whitespace before its caret.
  for (const char* none : {"a ^X1", "a ^x-1", "a ^x1 ", "a ^", "a^x1", ""}) {
    EXPECT_FALSE(md::find_block_anchor(none)) << none;
  }
  EXPECT_EQ(md::find_block_anchor("a ^b ^c"), (md::BlockAnchor{4, "c"}));
  const auto [content, anchor] = md::split_block_anchor("a ^b ^c");
  EXPECT_EQ(content, "a ^b");
  EXPECT_EQ(anchor, " ^c");
  EXPECT_EQ(md::split_block_anchor("plain").first, "plain");
  EXPECT_EQ(runs_of("a ^b ^c"), "'a ^b' ' ^c'sc");
}

// Spaces around a delimiter do not stop it, so "2 * 3 * 4" has emphasis. In the first case the
// last two stars find no strong partner and become an empty emphasis, seen as two syntax runs with
// nothing between them. Backtick runs must match in length, so three do not close with two. Nested
// marks are listed outermost first, as in {4,0}.
TEST(InlineRuns, NestedDelimitersCloseAtTheirNextOccurrence) {
  const struct {
    const char* text;
    const char* runs;
  } cases[] = {
      {"**a**b**", "'**'sc 'a'{0} '**'sc 'b' '*'sc '*'sc"},
      {"2 * 3 * 4", "'2 ' '*'sc ' 3 '{1} '*'sc ' 4'"},
      {"==**x**==", "'=='sc '**'{4}sc 'x'{4,0} '**'{4}sc '=='sc"},
      {"~~gone~~ ~~", "'~~'sc 'gone'{3} '~~'sc ' ~~'"},
      {"``x``", "'``'sc 'x'{2} '``'sc"},
      {"```x``", "'```x``'"},
      {"`a **b**`", "'`'sc 'a **b**'{2} '`'sc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.text), c.runs) << c.text;
}

// Elements open right after multi-byte characters and after bytes that are not UTF-8 (a lone
// lead byte, a stray continuation byte, a lead byte cut short by the delimiter itself).
TEST(InlineRuns, ElementsOpenAfterAnyCharacterOrBrokenByte) {
  const struct {
    const char* text;
    const char* runs;
  } cases[] = {
      {"\xc3**a**", "'\xc3' '**'sc 'a'{0} '**'sc"},
      {"\x80`c`", "'\x80' '`'sc 'c'{2} '`'sc"},
      {"\xe2*a*", "'\xe2' '*'sc 'a'{1} '*'sc"},
      {"\xf0[[p]]\xff", "'\xf0' '[['sr 'p'{6} ']]'sr '\xff'"},
      {"日本==x==é", "'日本' '=='sc 'x'{4} '=='sc 'é'"},
      {"é #tag", "'é ' '#'sr 'tag'{7}"},
      {"\xc3#tag", "'\xc3#tag'"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_of(c.text), c.runs) << c.text;
}

TEST(InlineRuns, Tags) {
  // Digits alone make no tag, but one letter among them is enough.
  EXPECT_EQ(runs_of("#123"), "'#123'");
  EXPECT_EQ(runs_of("#1a"), "'#'sr '1a'{7}");
  EXPECT_EQ(runs_of("a#b"), "'a#b'");
  // A tag may open at the very start of strong content although the byte before it is a star. The
  // hash carries the outer mark only, and the name carries both.
  EXPECT_EQ(runs_of("**#t**"), "'**'sc '#'{0}sr 't'{0,7} '**'sc");
  EXPECT_EQ(mark_of("x #Été/sub-x_y!", md::MarkKind::Tag)->name, "Été/sub-x_y");
  EXPECT_EQ(runs_of("a\u3000#t"), "'a\u3000' '#'sr 't'{7}");
}

TEST(InlineRuns, Wikilinks) {
  // With an alias, everything up to and including the bar turns into syntax and only the alias
  // carries the mark. Without one, the whole inner text carries it.
  EXPECT_EQ(runs_of("[[Page#Heading|Alias]]"), "'[['sr 'Page#Heading|'sr 'Alias'{6} ']]'sr");
  const auto page = mark_of("[[Page#Heading|Alias]]", md::MarkKind::Wikilink);
  EXPECT_EQ(page->target, "Page");
  // A heading after the hash is cut from the target but is not an anchor. That takes a hash, a
  // caret and a valid lowercase id.
  EXPECT_FALSE(page->anchor);
  EXPECT_FALSE(page->embed);
  const auto anchored = mark_of("[[page#^ab12]]", md::MarkKind::Wikilink);
  EXPECT_EQ(anchored->target, "page");
  EXPECT_EQ(anchored->anchor, "ab12");
  EXPECT_EQ(runs_of("[[page#^ab12]]"), "'[['sr 'page#^ab12'{6} ']]'sr");
  const auto only_anchor = mark_of("[[#^ab]]", md::MarkKind::Wikilink);
  EXPECT_EQ(only_anchor->target, "");
  EXPECT_EQ(only_anchor->anchor, "ab");
  EXPECT_FALSE(mark_of("[[p#^AB]]", md::MarkKind::Wikilink)->anchor);
  EXPECT_EQ(mark_of("[[ spaced |x]]", md::MarkKind::Wikilink)->target, "spaced");
  EXPECT_TRUE(mark_of("![[x]]", md::MarkKind::Wikilink)->embed);
  EXPECT_EQ(runs_of("[[x"), "'[[x'");
}

TEST(InlineRuns, FootnotesAndLinks) {
  EXPECT_EQ(runs_of("[^1]"), "'[^'sc '1'{9} ']'sc");
  EXPECT_EQ(runs_of("[^]"), "'[^]'");
  EXPECT_EQ(runs_of("[^a b]"), "'[^a b]'");
  // A footnote shape followed directly by a parenthesis is read as a link, with the caret kept in
  // its label.
  EXPECT_EQ(runs_of("[^a](b)"), "'['sc '^a'{5} '](b)'sc");
  EXPECT_EQ(mark_of("[x](a b)", md::MarkKind::Link)->href, "a b");
  EXPECT_EQ(mark_of("[x]()", md::MarkKind::Link)->href, "");
  // The title is cut off, while the angle brackets stay in the destination.
  EXPECT_EQ(mark_of("[x](<u> \"t\")", md::MarkKind::Link)->href, "<u>");
  EXPECT_EQ(mark_of("[x](a(b)c)", md::MarkKind::Link)->href, "a(b)c");
  EXPECT_EQ(runs_of("[x] (y)"), "'[x] (y)'");
  EXPECT_EQ(runs_of("[x](y"), "'[x](y'");
}

TEST(InlineRuns, InlineMath) {
  EXPECT_EQ(runs_of("$a$"), "'$'sc 'a'{8} '$'sc");
  EXPECT_EQ(runs_of("**$a$**"), "'**'sc '$'{0}sc 'a'{0,8} '$'{0}sc '**'sc");
  EXPECT_EQ(runs_of("`$a$`"), "'`'sc '$a$'{2} '`'sc");
  // A dollar followed by a space opens nothing, and the last one has no partner, so amounts of
  // money stay plain text.
  EXPECT_EQ(runs_of("$ a$ and $5"), "'$ a$ and $5'");
  // Math that crosses a strong delimiter: dropped inside, its opening skipped outside.
  EXPECT_EQ(runs_of("**a $b** c$"), "'**'sc 'a $b'{0} '**'sc ' c$'");
  EXPECT_EQ(runs_of("$x$ ^id1"), "'$'sc 'x'{8} '$'sc ' ^id1'sc");
}

TEST(InlineRuns, MathRangesAndHelpers) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // Ranges are half-open and include the dollars: the first pair sits at 2 and 4, giving {2, 5}.
  // Doubled dollars are stepped over as a unit.
  EXPECT_EQ(md::inline_math_ranges("  $a$ $$b$$ $c$"), (Ranges{{2, 5}, {12, 15}}));
  EXPECT_EQ(md::inline_math_ranges("no dollars"), Ranges{});
  EXPECT_EQ(md::inline_math_ranges("$a\nb$"), Ranges{});
  // The closer must be a run of exactly the wanted length. The single backtick at 3 and the four
  // at 5 are skipped, and the result is the start of the pair at 10.
  EXPECT_EQ(md::find_closing_backticks("`` ` ```` ``", 2, 2), std::make_pair(true, std::size_t{10}));
  EXPECT_FALSE(md::find_closing_backticks("``` ``", 3, 3).first);
  const auto e = md::match_inline_at("![img](a.png)", 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mark.href, "a.png");
  // The length is counted from the start position, here 1, so the exclamation mark is left out: 13
  // bytes in all, 12 consumed.
  EXPECT_EQ(e->consumed(), 12u);
  EXPECT_FALSE(md::match_inline_at("abc", 3));
}

// The walker reads the first link destinations directly and, once those reads add up to twice
// the text (a destination that fails reads to the end), the rest through the index: every copy
// of a unit must come out the same on either side of the switch.
TEST(InlineRuns, LinksReadTheSameBeforeAndAfterTheIndexTakesOver) {
  for (const std::string unit : {"[a](b c) [d](e) ", "[x](y 'z') [p](q(r)) ", "[m](<n> \"t\") [u](v\\) w) "}) {
    std::string text, expected_runs;
    std::vector<std::string> expected_hrefs;
    for (int i = 0; i < 40; ++i) {
      text += unit;
      // Joining with one space works because each unit starts with a link and ends with a space
      // after one, so no run merges across two copies.
      if (i) expected_runs += " ";
      expected_runs += runs_of(unit);
      for (const auto& r : md::parse_inline_runs(unit)) {
        if (!r.marks.empty() && r.marks.back().kind == md::MarkKind::Link) expected_hrefs.push_back(r.marks.back().href);
      }
    }
    EXPECT_EQ(runs_of(text), expected_runs) << unit;
    std::vector<std::string> hrefs;
    for (const auto& r : md::parse_inline_runs(text)) {
      if (!r.marks.empty() && r.marks.back().kind == md::MarkKind::Link) hrefs.push_back(r.marks.back().href);
    }
    EXPECT_EQ(hrefs, expected_hrefs) << unit;
    // Two links in each of 40 copies. The count also rules out that both lists agree only because
    // links are missing from each.
    EXPECT_EQ(hrefs.size(), 80u) << unit;
  }
}

TEST(InlineRuns, PathologicalInputsStayFast) {
  // Unclosed openers repeated many times would be quadratic with naive searches.
  for (const std::string unit : {"[[", "[", "[^a", "**", "`` ", "$a ", "~~x", "[a](b"}) {
    std::string text;
    while (text.size() < 400000) text += unit;
    std::string joined;
    for (const auto& r : md::parse_inline_runs(text)) joined += r.text;
    EXPECT_EQ(joined, text);
  }
}

TEST(InlineRuns, FastLinkDestinationsAgreeWithTheDirectReader) {
  // match_inline_at reads destinations through the index (the walker reads the first ones
  // directly, then the index); both must agree with the plain reader.
  std::uint64_t seed = 42;
  // A 64-bit linear congruential generator that relies on unsigned wraparound. The shift keeps the
  // upper bits, since the low bits of such a generator repeat after short cycles.
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(seed >> 33);
  };
  const std::string alphabet = "[]()\\ \"'ab\t";
  for (int round = 0; round < 20000; ++round) {
    std::string text = "[x](";
    const unsigned len = next() % 14;
    for (unsigned i = 0; i < len; ++i) text += alphabet[next() % alphabet.size()];
    const auto e = md::match_inline_at(text, 0);
    // Index 3 is the opening parenthesis after "[x]", which is where the plain reader starts. Its
    // close is the index of the final parenthesis, hence the plus one below.
    const auto direct = md::parse_link_destination(text, 3);
    if (direct) {
      ASSERT_TRUE(e) << text;
      EXPECT_EQ(e->mark.href, direct->destination) << text;
      EXPECT_EQ(e->end, direct->close + 1) << text;
    } else if (e) {
      // The fallback: raw text up to the first ")".
      EXPECT_EQ(e->end, text.find(')', 4) + 1) << text;
    }
  }
}
