/*
 * Checks the readers of callout headers, bare quote lines and embeds, mostly through tables of
 * text and expected result. The parsers answer with an optional, so text that does not have the
 * form gives an empty result. The smaller checks on targets, extensions and dimensions are tested
 * on their own at the end, since the embed forms depend on such rules. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include "components/markdown/callout.hpp"
#include "components/markdown/embed.hpp"

namespace md = tovel::markdown;

// Compares whole callouts, so a row fixes the kind, title, marker length and fold together.
TEST(Callouts, HeaderTable) {
  struct Case {
    const char* text;
    std::optional<md::Callout> expected;
  };
  // The number is the length of the marker with its fold sign: `[!NOTE]` gives 7 and `[!warning]-`
  // gives 11. The kind is lowercased, and the title loses its outer blanks but keeps the inner
  // ones. A trailing block id is no title, and text right after the marker without a blank spoils
  // the header.
  const std::vector<Case> cases = {
      {"[!NOTE]", md::Callout{"note", std::nullopt, 7, md::CalloutFold::None}},
      {"[!warning]- Careful", md::Callout{"warning", "Careful", 11, md::CalloutFold::Collapsed}},
      {"[!tip]+", md::Callout{"tip", std::nullopt, 7, md::CalloutFold::Expanded}},
      {"[!summary] ^a1b2", md::Callout{"summary", std::nullopt, 10, md::CalloutFold::None}},
      {"[!Custom]  Big  title ", md::Callout{"custom", "Big  title", 9, md::CalloutFold::None}},
      {"[!tip]x", std::nullopt},
      {"[!tip]-x", std::nullopt},
      {"[! tip]", std::nullopt},
      {"[!]", std::nullopt},
      {"[!tip", std::nullopt},
      {"x [!tip]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(md::parse_callout(c.text), c.expected) << c.text;
  EXPECT_EQ(md::callout_kind("note"), md::CalloutKind::Note);
  EXPECT_EQ(md::callout_kind("summary"), md::CalloutKind::Abstract);
  // Uses the kind as the parser returns it, showing that the lowercased word is what the lookup
  // needs.
  EXPECT_EQ(md::callout_kind(md::parse_callout("[!Summary]")->kind), md::CalloutKind::Abstract);
  EXPECT_EQ(md::callout_kind("cite"), md::CalloutKind::Quote);
  // An unknown word still gives a callout; it just maps to Unlisted.
  EXPECT_EQ(md::callout_kind("custom"), md::CalloutKind::Unlisted);
}

// Counts the `>` signs of a paragraph that holds nothing else but blanks; any other text, or none
// at all, gives no depth.
TEST(Callouts, BareQuoteDepth) {
  auto para = [](const char* text) {
    md::Block b;
    b.kind = md::BlockKind::Paragraph;
    b.text = text;
    return b;
  };
  EXPECT_EQ(md::bare_quote_depth(para(">")), 1);
  EXPECT_EQ(md::bare_quote_depth(para("  > >")), 2);
  EXPECT_EQ(md::bare_quote_depth(para(">>")), 2);
  EXPECT_FALSE(md::bare_quote_depth(para(">x")));
  EXPECT_FALSE(md::bare_quote_depth(para("")));
  md::Block quote = para(">");
  // The text stays as it was and would count as depth 1, so the refusal below comes from the kind
  // alone.
  quote.kind = md::BlockKind::Quote;
  EXPECT_FALSE(md::bare_quote_depth(quote));
}

TEST(Embeds, EmbedLinesAndAudio) {
  EXPECT_EQ(md::read_audio_embed("![[clip.ogg]]"), "clip.ogg");
  EXPECT_EQ(md::read_audio_embed("![[clip.OGG]]"), "clip.OGG");
  // Refused in turn for an anchor, a step to the parent folder, a leading slash and an extension
  // that is not audio.
  for (const char* none : {"![[clip.ogg#^a1]]", "![[../clip.ogg]]", "![[/clip.ogg]]", "![[clip.txt]]"}) {
    EXPECT_FALSE(md::read_audio_embed(none)) << none;
  }
  // The block id after the embed is accepted and left out of the result.
  EXPECT_EQ(md::parse_embed_line("![[note]] ^b2"), (md::EmbedLine{"note", std::nullopt, "note"}));
  // With no note named, the target is empty; the last field keeps the text between the brackets.
  EXPECT_EQ(md::parse_embed_line("![[#^a1]]"), (md::EmbedLine{"", "a1", "#^a1"}));
  // The embed must fill the line: even one trailing blank refuses it.
  for (const char* none : {"See ![[note]]", "![[note]] ", "![[]]", "[[note]]", "**![[note]]**"}) {
    EXPECT_FALSE(md::parse_embed_line(none)) << none;
  }
}

TEST(Embeds, ImageForms) {
  using Size = md::EmbedSize;
  struct Case {
    const char* text;
    std::optional<md::ImageEmbed> expected;
  };
  // A bad size after the bar does not spoil the wiki form: `300x`, `0` and `big` still give the
  // image, with no size. In the Markdown form the attributes must touch the closing parenthesis,
  // and anything else after it refuses the whole line.
  const std::vector<Case> cases = {
      {"![[pic.png]]", md::ImageEmbed{"pic.png", "", Size{}}},
      {"![[pic.png|300]]", md::ImageEmbed{"pic.png", "", Size{300, std::nullopt}}},
      {"![[pic.png|300x200]]", md::ImageEmbed{"pic.png", "", Size{300, 200}}},
      {"![[pic.png|300x]]", md::ImageEmbed{"pic.png", "", Size{}}},
      {"![[pic.png|0]]", md::ImageEmbed{"pic.png", "", Size{}}},
      {"![[pic.png|big]]", md::ImageEmbed{"pic.png", "", Size{}}},
      {"![[note]]", std::nullopt},
      {"![a](pic.png){width=300 height=200}", md::ImageEmbed{"pic.png", "a", Size{300, 200}}},
      {"![a](pic.png){width=300}", md::ImageEmbed{"pic.png", "a", Size{300, std::nullopt}}},
      {"![a](pic.png)", md::ImageEmbed{"pic.png", "a", Size{}}},
      {"![a](pic.png) {width=300}", std::nullopt},
      {"![a](https://x.org/pic.png)", std::nullopt},
      {"![a](pic.png) trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(md::parse_image_embed(c.text), c.expected) << c.text;
}

// The last dot counts, and it must lie in the file name with text on both sides. So `a.tar.gz`
// ends in `gz`, while `.png`, `x.` and `dir.png/file` have no image extension.
TEST(Embeds, TargetsAndDimensions) {
  EXPECT_TRUE(md::embed_target_extension("a.tar.gz", std::array<std::string_view, 1>{"gz"}));
  EXPECT_FALSE(md::embed_target_extension(".png", md::IMAGE_EXTENSIONS));
  EXPECT_FALSE(md::embed_target_extension("x.", md::IMAGE_EXTENSIONS));
  EXPECT_FALSE(md::embed_target_extension("dir.png/file", md::IMAGE_EXTENSIONS));
  EXPECT_TRUE(md::embed_target_extension("dir\\Pic.JPG", md::IMAGE_EXTENSIONS));
  EXPECT_TRUE(md::is_media_embed_target("talk.vtt"));
  EXPECT_FALSE(md::is_media_embed_target("note"));
  // Covers blank targets, schemes in either letter case, leading slashes of both kinds, a drive
  // letter and `..` as a path segment.
  for (const char* bad : {"", "  ", "HTTP://x", "https://x", "file:a", "data:x", "/a", "\\a", "C:x", "a/../b", "..\\b"}) {
    EXPECT_FALSE(md::is_vault_relative_target(bad)) << bad;
  }
  EXPECT_TRUE(md::is_vault_relative_target("assets/a b.png"));
  // Two dots inside a name are no step to the parent folder.
  EXPECT_TRUE(md::is_vault_relative_target("a..b/c"));
  // The upper limit is inclusive.
  EXPECT_EQ(md::parse_embed_dimension("100000"), 100000u);
  EXPECT_FALSE(md::parse_embed_dimension("100001"));
  EXPECT_FALSE(md::parse_embed_dimension("+5"));
  EXPECT_FALSE(md::parse_embed_dimension("0"));
  // Too large for 64 bits, so it has to be refused and not wrapped to a smaller number.
  EXPECT_FALSE(md::parse_embed_dimension("99999999999999999999"));
}
