/*
 * Turns capture records into a lead and child blocks and compares them with what filing should
 * write. Each test fills a Rec, converts it with make() and passes it to render_capture_entry with
 * a note style and the vault paths of its images; no vault or application is needed. The table
 * covers the choice of lead and the escaping of plain lines, and the later tests cover Markdown
 * bodies, limits and content that cannot be filed safely. The block printer sits in the namespace
 * of Block because GoogleTest finds it by argument-dependent lookup.
 */
#include "features/capture/entry.hpp"

#include <gtest/gtest.h>

#include "features/capture/sanitize.hpp"
#include "support/log_capture.hpp"

namespace tovel::markdown {
// Readable failures: the fields that filing sets and compares.
inline void PrintTo(const Block& b, std::ostream* os) {
  *os << "{" << block_type_name(b.kind) << " depth=" << b.depth << " text=" << ::testing::PrintToString(b.text)
      << " heading=" << (b.heading_level ? int(*b.heading_level) : -1)
      << " quote=" << (b.quote_depth ? int(*b.quote_depth) : -1) << " ordinal=" << (b.ordinal ? long(*b.ordinal) : -1)
      << " task=" << (b.task_state ? int(b.task_state->value) : -1) << " lang=" << b.lang.value_or("-") << "}";
}
}  // namespace tovel::markdown

namespace tovel::capture {
namespace {

namespace md = markdown;

struct Rec {
  std::optional<std::string> url, title, note, body;
  BodyFormat format = BodyFormat::Text;
  std::size_t attachments = 0;
  std::string id = "k3v9q0m2x7ab";

  CaptureRecord make() const {
    CaptureRecord r;
    r.id = id;
    r.url = url;
    r.title = title;
    r.note = note;
    r.body = body;
    r.body_format = format;
    // Only the number matters to a case: 2 gives "<id>/1.jpg" and "<id>/2.jpg". The paths that
    // appear in the entry come from the assets argument instead.
    for (std::size_t i = 0; i < attachments; ++i) r.attachments.push_back({id + "/" + std::to_string(i + 1) + ".jpg", {}});
    return r;
  }
};

// Depth 1 is the level of a plain child under the lead. Fields not set here stay at their
// defaults, so comparing with this block also proves that no heading, quote or task was set.
md::Block bullet(std::string text, std::uint64_t depth = 1) {
  md::Block b;
  b.kind = md::BlockKind::Bullet;
  b.depth = depth;
  b.text = std::move(text);
  return b;
}

std::vector<std::string> texts(const RenderedEntry& e) {
  std::vector<std::string> out;
  for (const auto& b : e.children) out.push_back(b.text.str());
  return out;
}

// Without images a web address leads as a link, and failing that the note or the first body line
// does. With images the note leads, followed by the images, the link and the body; with images
// alone, the first one leads.
TEST(CaptureEntry, LeadAndChildren) {
  struct Case {
    const char* what;
    Rec rec;
    // Vault paths of the images already placed, as the intake would supply them; each is rendered
    // as an embed, so "assets/b.png" becomes "![[assets/b.png]]".
    std::vector<std::string> assets;
    // Empty means that no entry is made at all, as for a mailto address with nothing but a title,
    // or for the id "a b", which cannot be an anchor. In link targets a space becomes %20 and
    // parentheses %28 and %29, while brackets in link text turn into parentheses.
    std::optional<std::string> lead;
    // Blank lines vanish and a note equal to the title once whitespace is evened out is left out.
    // Characters that would change a line's meaning are defused: "> q" gets a backslash, "^abc123"
    // cannot act as an anchor, and "![[x]]" becomes "! [[x]]", while "[[wiki]]" stays a link.
    std::vector<std::string> children;
  } cases[] = {
      {"the worked example",
       {"https://example.org/tides?a b(c)", "Tide tables", "Read later", "High water 06:12\nLow water 12:40 [approx]"},
       {},
       "[Tide tables](https://example.org/tides?a%20b%28c%29)",
       {"Read later", "High water 06:12", "Low water 12:40 (approx)"}},
      {"only an address", {"https://x.org/[y]"}, {}, "[https://x.org/(y)](https://x.org/[y])", {}},
      {"a title of control characters", {"https://x.org/", "\x01\t \x7f"}, {}, "[https://x.org/](https://x.org/)", {}},
      {"a title of brackets", {"https://x.org/", "[]"}, {}, "[()](https://x.org/)", {}},
      {"a note repeating the title", {"https://x.org/", "Tide\ttables", " Tide tables\n"}, {}, "[Tide tables](https://x.org/)", {}},
      {"a note that looks like a heading", {"https://x.org/", "T", "# Title"}, {}, "[T](https://x.org/)", {"\\# Title"}},
      {"only a note", {std::nullopt, std::nullopt, "a remark"}, {}, std::nullopt, {}},
      {"a note under an address that is no web address", {"mailto:a@b.org", "T", "a remark\nmore"}, {}, "a remark", {"more"}},
      {"an address that is no web address alone", {"mailto:a@b.org", "T"}, {}, std::nullopt, {}},
      {"a Markdown body without a web address",
       {std::nullopt, std::nullopt, std::nullopt, "# Head\n- [ ] task", BodyFormat::Markdown},
       {},
       "\\# Head",
       {"- ( ) task"}},
      {"text body lines",
       {"https://x.org/", "T", std::nullopt, "see ^abc123\n![[x]] and [[wiki]]\n\n  \n> q\n1. one"},
       {},
       "[T](https://x.org/)",
       {"see \\^abc123", "! [[x]] and [[wiki]]", "\\> q", "1. one"}},
      {"a body line ending in the capture's own anchor", {std::nullopt, std::nullopt, std::nullopt, "x ^k3v9q0m2x7ab"},
       {}, "x \\^k3v9q0m2x7ab", {}},
      {"a note ending in an anchor", {"https://x.org/", "T", "see ^k3v9q0m2x7ab\n![[n]]"}, {}, "[T](https://x.org/)",
       {"see \\^k3v9q0m2x7ab", "! [[n]]"}},
      {"a shared capture: the note leads",
       {"https://x.org/", "T", "from my phone", "body", BodyFormat::Text, 2},
       {"assets/a.jpg", "assets/b.png"},
       "from my phone",
       {"![[assets/a.jpg]]", "![[assets/b.png]]", "[T](https://x.org/)", "body"}},
      {"a shared capture of images only",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, BodyFormat::Text, 2},
       {"assets/a.jpg", "assets/b.png"},
       "![[assets/a.jpg]]",
       {"![[assets/b.png]]"}},
      {"an id that is no anchor", {"https://x.org/", "T", std::nullopt, std::nullopt, BodyFormat::Text, 0, "a b"}, {},
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto entry = render_capture_entry(c.rec.make(), NoteStyle{}, c.assets);
    ASSERT_EQ(entry.has_value(), c.lead.has_value()) << c.what;
    // The preview takes no image paths, so it can only match where there are none. Both sides are
    // optional, so cases without an entry are checked too.
    if (c.assets.empty()) {
      EXPECT_EQ(render_capture_preview(c.rec.make()), c.lead) << c.what;
    }
    if (!entry) continue;
    EXPECT_EQ(entry->lead, *c.lead) << c.what;
    EXPECT_EQ(texts(*entry), c.children) << c.what;
    // Rebuilding each child from its text alone shows that a plain body never yields anything but
    // ordinary bullets.
    for (const auto& child : entry->children) EXPECT_EQ(child, bullet(child.text.str())) << c.what;
  }
}

TEST(CaptureEntry, ALeadThatCannotBeMadeSafeGivesWayToTheNext) {
  tovel::testing::LogCapture log;
  // An image path holding a line break can be neither a lead nor a child.
  Rec rec{std::nullopt, std::nullopt, std::nullopt, std::nullopt, BodyFormat::Text, 3};
  // The first path fails as a lead and the second takes its place, which leaves the third to fail
  // as a child. Each failure is logged under its own message, and the first image is not tried
  // again as a child.
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {"assets/a\nb.png", "assets/c.png", "assets/d\ne.png"});
  ASSERT_TRUE(entry) << log.text();
  EXPECT_EQ(entry->lead, "![[assets/c.png]]");
  EXPECT_TRUE(entry->children.empty());
  EXPECT_EQ(log.count("a capture's lead could not be made safe; the next leads"), 1u);
  const auto dropped = log.matching("a capture's child could not be made safe to file and was dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("arm=image"), std::string::npos) << dropped[0];
  // The count covers the whole embed: 14 characters of path, line break included, and 5 for "![["
  // and "]]".
  EXPECT_NE(dropped[0].find("chars=19"), std::string::npos) << dropped[0];
}

TEST(CaptureEntry, AMarkdownBodyKeepsTheStructureThatSurvives) {
  Rec rec{"https://x.org/", "T", std::nullopt,
          "Intro with [a link](https://y.org/a(b)c) here\n\n- item\n  - [ ] sub task\n\n```js\nlet x = 1;\n```\n",
          BodyFormat::Markdown};
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lead, "[T](https://x.org/)");
  ASSERT_EQ(entry->children.size(), 4u) << ::testing::PrintToString(entry->children);
  // The paragraph becomes a plain bullet, and the parentheses inside its link target are escaped
  // so that the first ")" cannot end the link early.
  EXPECT_EQ(entry->children[0], bullet("Intro with [a link](https://y.org/a%28b%29c) here"));
  EXPECT_EQ(entry->children[1].kind, md::BlockKind::Bullet);
  EXPECT_EQ(entry->children[1].depth, 0u);
  EXPECT_EQ(entry->children[1].text, "item");
  EXPECT_EQ(entry->children[2].kind, md::BlockKind::Task);
  EXPECT_EQ(entry->children[2].depth, 1u);
  EXPECT_EQ(entry->children[2].text, "sub task");
  EXPECT_EQ(entry->children[3].kind, md::BlockKind::Code);
  EXPECT_EQ(entry->children[3].lang, "js");
  EXPECT_EQ(entry->children[3].text, "let x = 1;\n");

  // Same body with the style's last flag set: code text then ends its lines with a carriage return
  // and a line feed, to match a page written that way.
  const auto crlf = render_capture_entry(rec.make(), NoteStyle{false, 2, true}, {});
  ASSERT_TRUE(crlf);
  ASSERT_EQ(crlf->children.size(), 4u);
  EXPECT_EQ(crlf->children[3].text, "let x = 1;\r\n");
}

TEST(CaptureEntry, HeadingsAndQuotesOfAMarkdownBodyBecomeBulletsHoldingThem) {
  Rec rec{"https://x.org/", "T", std::nullopt, "## Part\n> said ^quote1\n---\n", BodyFormat::Markdown};
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {});
  ASSERT_TRUE(entry);
  // The rule has no text of its own and files nothing.
  ASSERT_EQ(entry->children.size(), 2u) << ::testing::PrintToString(texts(*entry));
  md::Block heading = bullet("## Part");
  // The marks stay in the text and the level is set beside them, while the kind remains a bullet.
  // Both have to agree for the blocks to compare equal.
  heading.heading_level = 2;
  EXPECT_EQ(entry->children[0], heading);
  md::Block quote = bullet("> said \\^quote1");  // a clipped anchor is escaped too
  quote.quote_depth = 1;
  EXPECT_EQ(entry->children[1], quote);
}

TEST(CaptureEntry, AChildThatChangesTheLeadUnderItIsEscaped) {
  // "|" reads as a plain bullet alone, but as the first child it makes a table of the lead and itself.
  std::string body = "|";
  // Every line ends in "|", yet only the very first child needs a backslash. The length also shows
  // that a text body is not cut at the 400 blocks that limit a Markdown one.
  for (int i = 0; i < 2000; ++i) body += "\nline " + std::to_string(i) + " |";
  Rec rec{"https://x.org/", "T", std::nullopt, body};
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {});
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->children.size(), 2001u);
  EXPECT_EQ(entry->children[0], bullet("\\|"));
  EXPECT_EQ(entry->children[1], bullet("line 0 |"));
  EXPECT_EQ(entry->children.back(), bullet("line 1999 |"));
}

TEST(CaptureEntry, AMarkdownBodyThatNeverReadsBackFilesNothing) {
  tovel::testing::LogCapture log;
  // A lone "|" under the lead turns the lines around it into a table, kept or flattened alike: after
  // the third verification the body is left out, while the lead and the note still file.
  Rec rec{"https://x.org/", "T", "a note", "|\n\nfirst\n\nlast", BodyFormat::Markdown};
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lead, "[T](https://x.org/)");
  EXPECT_EQ(texts(*entry), std::vector<std::string>{"a note"});
  // One line for the whole body, not one for each failed verification.
  EXPECT_EQ(log.count("a capture's Markdown body did not survive verification and was left out"), 1u);
}

TEST(CaptureEntry, AMarkdownBodyFilesAtMost400Blocks) {
  tovel::testing::LogCapture log;
  std::string body;
  // One paragraph more than the limit, numbered from 0: "Paragraph 399" is the 400th and last one
  // kept, and "Paragraph 400" is dropped.
  for (int i = 0; i < 401; ++i) body += "Paragraph " + std::to_string(i) + "\n\n";
  Rec rec{"https://x.org/", "T", std::nullopt, body, BodyFormat::Markdown};
  const auto entry = render_capture_entry(rec.make(), NoteStyle{}, {});
  ASSERT_TRUE(entry);
  // The lead is not part of the 400, which counts the body's blocks alone.
  ASSERT_EQ(entry->children.size(), 400u);
  EXPECT_EQ(entry->children.back(), bullet("Paragraph 399"));
  const auto lines = log.matching("a capture's body files more blocks than this build writes; its tail was dropped");
  ASSERT_EQ(lines.size(), 1u);
  // The logged total is taken before the cut, so the message shows how much was lost.
  EXPECT_NE(lines[0].find("blocks=401"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("kept=400"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tovel::capture
