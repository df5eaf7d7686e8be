/*
 * Runs the resolve_embed command through a test harness on notes written to a registered vault,
 * and compares the reply with the expected JSON as text. Because whole strings are compared, the
 * order of fields, the nulls and the spacing all count, not just the values. The fixture registers
 * the vault before each of its tests, and the small string builders put together the expected
 * replies, nesting one reply inside another as the command does. A target that cannot be shown is
 * still a successful reply with a reason in it; an unknown vault or an anchor of the wrong type
 * makes the command fail. The final test needs no vault and calls the JSON writers directly.
 */
#include "features/embeds/embeds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "features/embeds/embed_json.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "support/log_capture.hpp"

namespace tovel::embeds {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the id and root set here belong to one
// test and are registered afresh for the next.
class EmbedCommand : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty id
  // or root.
  void SetUp() override {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // Notes are written below the path the registry reports, not the one passed in, so writer and
    // command agree on where the vault is.
    root = vault->path;
  }
  // Replaces the file if it exists and keeps the bytes exactly as given, which the test with
  // invalid UTF-8 depends on. The stream is a temporary that closes at the end of its statement,
  // so the note is complete on disk before the next command. The path is not confined to the
  // vault: a leading "../" writes beside it.
  void write(const std::string& rel, std::string_view text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text;
  }
  // The anchor is passed as Json and not as a string, so a test can send null, text or a value of
  // the wrong type such as 7. No test here writes the default source Host.md, so a reply must not
  // depend on that note existing.
  testing::Reply invoke(std::string_view target, Json anchor, std::string_view source = "Host.md") {
    return h.invoke("resolve_embed",
                    {{"vaultId", id}, {"target", target}, {"sourceRel", source}, {"anchor", std::move(anchor)}});
  }
  // The reply of a command that must answer, as JSON text.
  std::string answer(std::string_view target, Json anchor = nullptr, std::string_view source = "Host.md") {
    auto reply = invoke(target, std::move(anchor), source);
    // This must be EXPECT, since ASSERT only works in functions that return void. After a failure
    // the text is still returned, so the caller's comparison shows it too.
    EXPECT_TRUE(reply.ok) << target << ": " << reply.value.dump();
    return reply.value.dump();
  }

  tovel::testing::Harness h;
  std::string id;
  fs::path root;
};

// The target "page" finds Page.md although the case differs. The two spaces before "1. one" put it
// at depth 1 under the bullet, and it is the one block with an ordinal. Link brackets are syntax
// and reference but not concealed, while the ** pairs are syntax and concealed. The code block
// keeps its final newline in content and has no runs. Fields that don't apply to a block are
// written as null and not left out.
TEST_F(EmbedCommand, WholePageWritesEveryFieldOfEveryBlock) {
  write("Page.md", "# Title\n- see [[B]] **now**\n  1. one\n- [x] done\n```sh\nls\n```\n> quoted\n");
  EXPECT_EQ(answer("page"),
            R"({"kind":"rows","rows":[)"
            R"({"node":"Block","tag":"heading","depth":0,"heading_level":1,"quote_depth":null,"ordinal":null,)"
            R"("state":null,"lang":null,"content":"Title","runs":[{"text":"Title","marks":[],"syntax":false,)"
            R"("conceal":false,"reference":false}]},)"
            R"({"node":"Block","tag":"bullet","depth":0,"heading_level":null,"quote_depth":null,"ordinal":null,)"
            R"("state":null,"lang":null,"content":"see [[B]] **now**","runs":[)"
            R"({"text":"see ","marks":[],"syntax":false,"conceal":false,"reference":false},)"
            R"({"text":"[[","marks":[],"syntax":true,"conceal":false,"reference":true},)"
            R"({"text":"B","marks":[{"kind":"Wikilink","target":"B","anchor":null}],"syntax":false,"conceal":false,"reference":false},)"
            R"({"text":"]]","marks":[],"syntax":true,"conceal":false,"reference":true},)"
            R"({"text":" ","marks":[],"syntax":false,"conceal":false,"reference":false},)"
            R"({"text":"**","marks":[],"syntax":true,"conceal":true,"reference":false},)"
            R"({"text":"now","marks":[{"kind":"Strong"}],"syntax":false,"conceal":false,"reference":false},)"
            R"({"text":"**","marks":[],"syntax":true,"conceal":true,"reference":false}]},)"
            R"({"node":"Block","tag":"ordered","depth":1,"heading_level":null,"quote_depth":null,"ordinal":1,)"
            R"("state":null,"lang":null,"content":"one","runs":[{"text":"one","marks":[],"syntax":false,)"
            R"("conceal":false,"reference":false}]},)"
            R"({"node":"Block","tag":"task","depth":0,"heading_level":null,"quote_depth":null,"ordinal":null,)"
            R"("state":"done","lang":null,"content":"done","runs":[{"text":"done","marks":[],"syntax":false,)"
            R"("conceal":false,"reference":false}]},)"
            R"({"node":"Block","tag":"code","depth":0,"heading_level":null,"quote_depth":null,"ordinal":null,)"
            R"("state":null,"lang":"sh","content":"ls\n","runs":[]},)"
            R"({"node":"Block","tag":"quote","depth":0,"heading_level":null,"quote_depth":1,"ordinal":null,)"
            R"("state":null,"lang":null,"content":"quoted","runs":[{"text":"quoted","marks":[],"syntax":false,)"
            R"("conceal":false,"reference":false}]}]})");
}

// A block row of plain text with no runs beyond the text itself.
std::string plain(std::string_view tag, int depth, std::string_view text) {
  // The text goes in twice, as content and as the single run, without JSON escaping, so it must
  // hold no quote, backslash or line break. For example, plain("bullet", 1, "one") gives a bullet
  // at depth 1 whose content and run text are both "one".
  return R"({"node":"Block","tag":")" + std::string(tag) + R"(","depth":)" + std::to_string(depth) +
         R"(,"heading_level":null,"quote_depth":null,"ordinal":null,"state":null,"lang":null,"content":")" +
         std::string(text) + R"(","runs":[{"text":")" + std::string(text) +
         R"(","marks":[],"syntax":false,"conceal":false,"reference":false}]})";
}

// The resolution is inserted as raw JSON, so it can be another rows() result or a reason such as
// {"kind":"depth"}; that is how the nested replies are built. Depth is fixed at 0 and the anchor
// at null, so an embed with an anchor has to be spelled out in the test.
std::string embed_node(std::string_view target, std::string_view resolution) {
  return R"({"node":"Embed","depth":0,"target":")" + std::string(target) + R"(","anchor":null,"embed":)" +
         std::string(resolution) + "}";
}

// Joins nodes that are already JSON, with a comma before each one but the first, so no comma
// trails at the end. An empty list would give "rows":[].
std::string rows(std::initializer_list<std::string> nodes) {
  std::string out = R"({"kind":"rows","rows":[)";
  bool first = true;
  for (const auto& node : nodes) {
    if (!first) out += ",";
    out += node;
    first = false;
  }
  return out + "]}";
}

// Asking for A shows the rows of A, B and C, and the embed of D reports depth in place of its
// rows. The limit counts from the requested note, not from a fixed place in the chain: asking for
// C shows D in full. The requested note already counts as visited, so Self reports a cycle at its
// first embed of itself.
TEST_F(EmbedCommand, NestedEmbedsGoThreeLevelsDeepAndStopAtCycles) {
  write("A.md", "a\n![[B]]\n");
  write("B.md", "b\n![[C]]\n");
  write("C.md", "c\n![[D]]\n");
  write("D.md", "d\n");
  write("Self.md", "me\n![[Self]]\n");
  // The two embeds fail at different stages. Nowhere names no page, while B exists but has no
  // block nope. In the reply the link "B#^nope" is split into target "B" and anchor "nope",
  // without the # and ^.
  write("Gaps.md", "g\n![[Nowhere]]\n![[B#^nope]]\n");
  const std::string depth = R"({"kind":"depth"})";
  struct Case {
    const char* target;
    std::string reply;
  };
  const Case cases[] = {
      {"A", rows({plain("paragraph", 0, "a"),
                  embed_node("B", rows({plain("paragraph", 0, "b"),
                                        embed_node("C", rows({plain("paragraph", 0, "c"), embed_node("D", depth)}))}))})},
      // Two levels are left below C, so D itself is shown.
      {"C", rows({plain("paragraph", 0, "c"), embed_node("D", rows({plain("paragraph", 0, "d")}))})},
      {"Self", rows({plain("paragraph", 0, "me"), embed_node("Self", R"({"kind":"cycle"})")})},
      // Nested embeds that show nothing say why and leave the outer rows alone.
      {"Gaps", rows({plain("paragraph", 0, "g"), embed_node("Nowhere", R"({"kind":"unresolved_page"})"),
                     R"({"node":"Embed","depth":0,"target":"B","anchor":"nope","embed":{"kind":"unresolved_anchor"}})"})},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.target), c.reply) << c.target;
}

// An anchor on a bullet takes the deeper bullets that follow it: "top" brings "one" at depth 1 and
// "two" at depth 2, and the selection stops at "next", which is back at depth 0. An anchor on a
// paragraph takes that block alone, so "after" is left out. The marker stays in the content and
// also becomes a concealed syntax run of its own, including the space before it.
TEST_F(EmbedCommand, AnchorsSelectABulletWithItsChildrenOrOneBlock) {
  write("Out.md", "- top ^x\n  - one\n    - two\n- next\npara ^p\nafter\n");
  struct Case {
    Json anchor;
    std::string reply;
  };
  const Case cases[] = {
      {"x", rows({R"({"node":"Block","tag":"bullet","depth":0,"heading_level":null,"quote_depth":null,"ordinal":null,)"
                  R"("state":null,"lang":null,"content":"top ^x","runs":[{"text":"top","marks":[],"syntax":false,)"
                  R"("conceal":false,"reference":false},{"text":" ^x","marks":[],"syntax":true,"conceal":true,)"
                  R"("reference":false}]})",
                  plain("bullet", 1, "one"), plain("bullet", 2, "two")})},
      {"p", rows({R"({"node":"Block","tag":"paragraph","depth":0,"heading_level":null,"quote_depth":null,)"
                  R"("ordinal":null,"state":null,"lang":null,"content":"para ^p","runs":[{"text":"para","marks":[],)"
                  R"("syntax":false,"conceal":false,"reference":false},{"text":" ^p","marks":[],"syntax":true,)"
                  R"("conceal":true,"reference":false}]})"})},
      {"missing", R"({"kind":"unresolved_anchor"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("Out", c.anchor), c.reply) << c.anchor;
  // An empty target names the note holding the embed.
  EXPECT_EQ(answer("", "p", "Out.md"), answer("Out", "p"));
}

// Each case goes through answer(), so these are successful replies whose kind gives the reason,
// not command failures.
TEST_F(EmbedCommand, ReasonsNothingCanBeShown) {
  write("Real.md", "real\n");
  // The bytes FF and FE cannot occur in UTF-8, so the file exists but cannot be read as text, and
  // the reply is the same as for a page that is not there. The space after \xfe is needed: a hex
  // escape takes every hex digit that follows, and the b of "bytes" is one.
  write("Bad.md", "ok \xff\xfe bytes\n");
  std::string many;
  // Each line is a block of its own, so the note has 6000 blocks. Going over the budget replaces
  // the whole reply with the reason; no shortened list of rows comes back.
  for (int i = 0; i < 6000; ++i) many += "- b" + std::to_string(i) + "\n";
  write("Many.md", many);
  // This lands beside the vault folder, and the file and its block ^o both exist. With the empty
  // target standing for the source note, only the source's place outside the vault can explain the
  // unresolved page.
  write("../Outside.md", "outside ^o\n");
  struct Case {
    const char* name;
    std::string target;
    Json anchor;
    std::string source;
    std::string reply;
  };
  const Case cases[] = {
      {"no such page", "Missing", nullptr, "Host.md", R"({"kind":"unresolved_page"})"},
      {"no such anchor", "Real", "zz", "Host.md", R"({"kind":"unresolved_anchor"})"},
      {"not UTF-8", "Bad", nullptr, "Host.md", R"({"kind":"unresolved_page"})"},
      {"over the block budget", "Many", nullptr, "Host.md", R"({"kind":"budget"})"},
      {"source outside the vault", "", "o", "../Outside.md", R"({"kind":"unresolved_page"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.target, c.anchor, c.source), c.reply) << c.name;
  // A missing anchor argument is the whole page, as null is.
  auto omitted = h.invoke("resolve_embed", {{"vaultId", id}, {"target", "Real"}, {"sourceRel", "Host.md"}});
  ASSERT_TRUE(omitted.ok) << omitted.value.dump();
  EXPECT_EQ(omitted.value.dump(), rows({plain("paragraph", 0, "real")}));
}

// The opposite of the test above: here reply.ok must be false.
TEST_F(EmbedCommand, FailsOnlyForTheVaultAndItsArguments) {
  const std::string unknown = "00000000000000aa";
  auto refused = h.invoke("resolve_embed",
                          {{"vaultId", unknown}, {"target", "A"}, {"sourceRel", "Host.md"}, {"anchor", nullptr}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "vault error: unknown vault: " + unknown);
  // Refusing an unknown vault must leave no trace on disk, so no cache database may have been made
  // for that id.
  EXPECT_FALSE(fs::exists(*cache_db_path(h.app().states().get<CacheDb>()->data_root(), unknown)));
  // A.md is not written in this test, but a missing page alone would give a successful reply with
  // a reason. The failure therefore comes from the number given as anchor.
  auto mistyped = invoke("A", 7);
  EXPECT_FALSE(mistyped.ok) << mistyped.value.dump();
}

// The cache can be built again from the notes, so damage to it must not show in the reply, only in
// the log.
TEST_F(EmbedCommand, CorruptCacheIsRebuiltAndTheEmbedAnsweredAsBefore) {
  write("A.md", "a\n![[B]]\n");
  write("B.md", "b\n");
  const std::string before = answer("A");
  // Pins the first reply to known text, so the later comparison cannot pass by matching two
  // equally wrong replies.
  ASSERT_EQ(before, rows({plain("paragraph", 0, "a"), embed_node("B", rows({plain("paragraph", 0, "b")}))}));
  {
    // Opening for both reading and writing neither truncates nor creates the file, so only the
    // first 26 bytes change and the rest of the database stays. The enclosing block closes the
    // stream, which flushes the bytes before the next command runs.
    std::fstream file(*cache_db_path(h.app().states().get<CacheDb>()->data_root(), id),
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "this is no database header";
  }
  // Created after the damage is done, so the count covers just the command that meets it.
  tovel::testing::LogCapture logs;
  EXPECT_EQ(answer("A"), before);
  // Exactly one message: the reply involves two notes, yet the rebuild is reported once and not
  // once per note.
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 1u);
}

// A mark writes its kind and then only the fields that kind has, so Strong has no href or target.
// A wikilink is the exception in that it writes its anchor even when it is null. Its last argument
// is false in one case and true in the other, and neither object has a field for it.
TEST(EmbedJson, MarksCarryOnlyTheFieldsOfTheirKind) {
  using markdown::Mark;
  using markdown::MarkKind;
  struct Case {
    Mark mark;
    std::string json;  // empty: not written
  };
  const Case cases[] = {
      {Mark::simple(MarkKind::Strong), R"({"kind":"Strong"})"},
      {Mark::simple(MarkKind::Em), R"({"kind":"Em"})"},
      {Mark::simple(MarkKind::Code), R"({"kind":"Code"})"},
      {Mark::simple(MarkKind::Strike), R"({"kind":"Strike"})"},
      {Mark::simple(MarkKind::Highlight), R"({"kind":"Highlight"})"},
      {Mark::simple(MarkKind::InlineMath), R"({"kind":"InlineMath"})"},
      {Mark::simple(MarkKind::FootnoteRef), R"({"kind":"FootnoteRef"})"},
      {Mark::link("https://example.org/a?b"), R"({"kind":"Link","href":"https://example.org/a?b"})"},
      {Mark::wikilink("Page", std::nullopt, false), R"({"kind":"Wikilink","target":"Page","anchor":null})"},
      {Mark::wikilink("Page", "abc", true), R"({"kind":"Wikilink","target":"Page","anchor":"abc"})"},
      {Mark::tag("work/deep"), R"({"kind":"Tag","name":"work/deep"})"},
      {Mark::simple(MarkKind::TaskFields), ""},
  };
  for (const auto& c : cases) {
    const auto written = mark_json(c.mark);
    // A mark that is not written gives an empty optional, which is turned into "" to match the
    // table. The kind is printed as a number to show which case failed.
    EXPECT_EQ(written ? written->dump() : "", c.json) << static_cast<int>(c.mark.kind);
  }
  // The unwritten mark comes first on purpose: the array must close up to hold just Em, with no
  // null or empty object in its place.
  const markdown::InlineRun run{"x", {Mark::simple(MarkKind::TaskFields), Mark::simple(MarkKind::Em)}, true, true, true};
  EXPECT_EQ(inline_run_json(run).dump(),
            R"({"text":"x","marks":[{"kind":"Em"}],"syntax":true,"conceal":true,"reference":true})");
}

}  // namespace
}  // namespace tovel::embeds
