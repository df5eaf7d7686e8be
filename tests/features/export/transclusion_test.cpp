/*
 * Checks how an embed such as ![[B]] is resolved into rows of blocks and nested embeds, within
 * limits on cycles, depth, blocks and bytes. ResolverTest writes notes to a temporary folder and
 * keeps the page list itself, so no index takes part. ResolverAppTest registers a vault in the
 * headless application, where the page list comes from the cache database. Both compare results
 * through describe, which turns one level of rows into strings.
 */
#include "features/export/transclusion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "support/temp_dir.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;
using Outcome = TransclusionResolution::Outcome;

// A row as "tag@depth:content", or "embed@depth:target#anchor=outcome".
std::vector<std::string> describe(const TransclusionResolution& r) {
  std::vector<std::string> out;
  // Only this level is listed. A nested embed shows just the name of its outcome, so tests that go
  // deeper call describe again on row.embed.
  for (const auto& row : r.rows) {
    if (row.kind == EmbedRow::Kind::Block) {
      out.push_back(row.tag + "@" + std::to_string(row.depth) + ":" + row.content);
    } else {
      out.push_back("embed@" + std::to_string(row.depth) + ":" + row.target + (row.anchor ? "#" + *row.anchor : "") +
                    "=" + std::string(resolution_name(row.embed.outcome)));
    }
  }
  return out;
}

// The page list and the disk are kept apart: write_file alone makes a file that isn't a page, and
// pushing to pages alone makes a page that may have no file.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  // Writes a note and lists it as a page, titled by its stem.
  void note(const std::string& rel, std::string_view text) {
    write_file(rel, text);
    pages.push_back(PageRow{rel, fs::path(rel).stem().string()});
  }
  void write_file(const std::string& rel, std::string_view text) {
    fs::create_directories((root / rel).parent_path());
    // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before a resolve reads it.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // The source defaults to Host.md, which is the note an empty target refers to. The default depth
  // of 1 expands the target but none of the embeds in it.
  TransclusionResolution resolve(std::string_view target, std::optional<std::string> anchor = std::nullopt,
                                 std::size_t depth = 1, std::string_view source = "Host.md") {
    return resolve_transclusion_in(root, pages, TransclusionQuery{target, source, std::move(anchor), depth});
  }

  tovel::testing::TempDir temp{"tovel-export-resolver"};
  // Built from temp, so temp has to be declared first.
  fs::path root = temp.path() / "vault";
  std::vector<PageRow> pages;
};

TEST_F(ResolverTest, CyclesDepthAndAnchors) {
  note("A.md", "intro\n\n![[A]]\n");
  note("Other/B.md", "- top ^x\n  - one\n    - two\n- next\n\npara ^p\n\n![[C]]\n");
  note("C.md", "see\n\n![[B]]\n");
  note("Host.md", "local ^here\n");

  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> anchor;
    Outcome outcome;
    std::vector<std::string> rows;
  };
  // A embeds itself and reports cycle, not depth, although the limit of 1 is reached as well. The
  // blank line before an embed comes back as a raw-verbatim row. Names match regardless of case,
  // by title ("b") or by path ("other/b"). Anchor x takes its bullet and the deeper ones below it
  // and stops at "next", which is back at the same level.
  const Case cases[] = {
      {"self embed", "A", std::nullopt, Outcome::Rows, {"paragraph@0:intro", "raw-verbatim@0:\n", "embed@0:A=cycle"}},
      {"nested embed at limit 1", "C", std::nullopt, Outcome::Rows, {"paragraph@0:see", "raw-verbatim@0:\n", "embed@0:B=depth"}},
      {"anchored bullet takes its subtree", "b", "x", Outcome::Rows,
       {"bullet@0:top ^x", "bullet@1:one", "bullet@2:two"}},
      {"anchored paragraph alone", "B", "p", Outcome::Rows, {"paragraph@0:para ^p"}},
      {"anchor nobody carries", "B", "zz", Outcome::UnresolvedAnchor, {}},
      {"not in the page list", "Other", std::nullopt, Outcome::UnresolvedPage, {}},
      {"path key", "other/b", "p", Outcome::Rows, {"paragraph@0:para ^p"}},
      {"empty target names the source", "", "here", Outcome::Rows, {"paragraph@0:local ^here"}},
  };
  for (const auto& c : cases) {
    const auto r = resolve(c.target, c.anchor);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(describe(r), c.rows) << c.name;
  }
  // "Other.md" exists on disk but is no page: it is never read.
  write_file("Other.md", "hidden\n");
  EXPECT_EQ(resolve("Other").outcome, Outcome::UnresolvedPage);
}

TEST_F(ResolverTest, NestingLimitThreeGoesThreeLevelsDeep) {
  note("A.md", "a\n![[B]]\n");
  note("B.md", "b\n\n![[C]]\n");
  note("C.md", "c\n![[D]]\n");
  note("D.md", "d\n");
  const auto r = resolve("A", std::nullopt, 3);
  ASSERT_EQ(r.outcome, Outcome::Rows);
  // A has no blank line before its embed, so it gives two rows and the embed is at index 1. B has
  // one, which puts its embed at index 2.
  ASSERT_EQ(r.rows.size(), 2u) << ::testing::PrintToString(describe(r));
  const auto& b = r.rows[1].embed;
  EXPECT_EQ(describe(b), (std::vector<std::string>{"paragraph@0:b", "raw-verbatim@0:\n", "embed@0:C=rows"}));
  // With limit 3 the notes A, B and C are expanded, and D is the first to be cut off.
  EXPECT_EQ(describe(b.rows[2].embed), (std::vector<std::string>{"paragraph@0:c", "embed@0:D=depth"}));
  // The same embed under the export's limit stops at B.
  EXPECT_EQ(describe(resolve("A")), (std::vector<std::string>{"paragraph@0:a", "embed@0:B=depth"}));
}

TEST_F(ResolverTest, BudgetsAreSharedByAllLevelsAndFreshPerCall) {
  std::string many;
  // 6000 bullets are more than the block budget, while the text stays small, so the count of
  // blocks is what stops this note.
  for (int i = 0; i < 6000; ++i) many += "- b" + std::to_string(i) + "\n";
  note("Many.md", many);
  // The byte budget is inclusive: a note of exactly that size resolves and one more byte fails.
  note("Wide.md", std::string(kTransclusionByteBudget + 1, 'w'));
  note("Fits.md", std::string(kTransclusionByteBudget, 'w'));
  std::string almost;
  // Stops one short of the budget, at 4,999 bullets, which leaves room for exactly the embed row
  // that points at this note.
  for (std::size_t i = 0; i + 1 < kTransclusionBlockBudget; ++i) almost += "- x\n";
  note("Almost.md", almost);
  note("Outer.md", "![[Almost]]\ntail\n");
  note("Exact.md", "![[Almost]]\n");

  const std::pair<std::string, Outcome> cases[] = {
      {"Many", Outcome::Budget}, {"Wide", Outcome::Budget}, {"Fits", Outcome::Rows},
      // 1 + 4,999 blocks fit; the tail finds the shared budget spent.
      {"Outer", Outcome::Budget}, {"Exact", Outcome::Rows},
  };
  for (const auto& [target, outcome] : cases) {
    // A depth of 2 is needed for Almost to be expanded inside Outer and Exact. At 1 it would end
    // as a depth row and use none of the budget.
    const auto r = resolve(target, std::nullopt, 2);
    EXPECT_EQ(r.outcome, outcome) << target;
    if (outcome == Outcome::Budget) {
      EXPECT_TRUE(r.rows.empty()) << target;
    }
  }
  const auto exact = resolve("Exact", std::nullopt, 2);
  ASSERT_EQ(exact.rows.size(), 1u);
  EXPECT_EQ(exact.rows[0].embed.rows.size(), kTransclusionBlockBudget - 1);
  // Each call starts with full budgets.
  EXPECT_EQ(resolve("Exact", std::nullopt, 2), exact);
}

TEST_F(ResolverTest, UnreadableNotesAreUnresolvedPages) {
  // The bytes ff fe aren't valid UTF-8, and the note is given up as a whole instead of being
  // partly shown.
  note("Bad.md", "ok \xff\xfe bytes\n");
  pages.push_back(PageRow{"Pipe.md", "Pipe"});
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // resolver that opened it like a regular file would hang the test.
  ASSERT_EQ(::mkfifo((root / "Pipe.md").c_str(), 0600), 0);
  pages.push_back(PageRow{"Gone.md", "Gone"});
  // The file outside the vault does exist, so the failure comes from the path and not from a
  // missing file. It still lies inside the temporary folder.
  pages.push_back(PageRow{"../Out.md", "Out"});
  write_file("../Out.md", "outside\n");
  note("Real.md", "real\n");
  // The link points at a readable note in the same vault. Real resolves below and Link doesn't, so
  // being a symlink is the reason.
  fs::create_symlink(root / "Real.md", root / "Link.md");
  pages.push_back(PageRow{"Link.md", "Link"});
  for (const std::string target : {"Bad", "Pipe", "Gone", "Out", "Link"}) {
    EXPECT_EQ(resolve(target).outcome, Outcome::UnresolvedPage) << target;
  }
  EXPECT_EQ(resolve("Real").outcome, Outcome::Rows);
}

TEST_F(ResolverTest, BlockRowsCarryTheirFields) {
  note("Rows.md",
       "---\ntitle: x\n---\n# Head ^h\n- [ ] task 📅 2025-03-01\n1. first\n> quoted\n```py\ncode\n```\n---\n"
       "| a | b |\n|---|---|\n| 1 | 2 |\n\n![[pic.png]]\n![[rec.ogg]]\n");
  const auto r = resolve("Rows");
  ASSERT_EQ(r.outcome, Outcome::Rows);
  std::vector<std::string> tags;
  for (const auto& row : r.rows) tags.push_back(row.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"raw-frontmatter", "heading", "task", "ordered", "quote", "code", "rule",
                                            "raw-table", "raw-verbatim", "paragraph", "paragraph"}));
  const auto& heading = r.rows[1];
  EXPECT_EQ(heading.heading_level, 1);
  ASSERT_TRUE(heading.runs);
  // The anchor is split off the heading text as a last run of its own, flagged as syntax and
  // including the space before it.
  EXPECT_TRUE(heading.runs->back().syntax);
  EXPECT_EQ(heading.runs->back().text, " ^h");
  const auto& task = r.rows[2];
  EXPECT_EQ(task.state, "todo");
  ASSERT_TRUE(task.runs);
  std::string joined;
  // The runs must add up to the full content, date included, and none may carry the TaskFields
  // mark. The date is thus left as ordinary text.
  for (const auto& run : *task.runs) {
    joined += run.text;
    for (const auto& mark : run.marks) EXPECT_NE(mark.kind, markdown::MarkKind::TaskFields) << run.text;
  }
  EXPECT_EQ(joined, task.content);
  EXPECT_EQ(r.rows[3].ordinal, 1u);
  EXPECT_EQ(r.rows[4].quote_depth, 1);
  EXPECT_EQ(r.rows[5].lang, "py");
  // Code, front matter and rules have no inline text to split, so their runs are absent rather
  // than empty.
  EXPECT_FALSE(r.rows[5].runs);
  EXPECT_FALSE(r.rows[0].runs);
  EXPECT_FALSE(r.rows[6].runs);
  // Image and audio embeds stay paragraphs, never note embeds.
  EXPECT_EQ(r.rows[9].kind, EmbedRow::Kind::Block);
  EXPECT_EQ(r.rows[9].content, "![[pic.png]]");
  EXPECT_EQ(r.rows[10].kind, EmbedRow::Kind::Block);
  EXPECT_EQ(r.rows[10].content, "![[rec.ogg]]");
}

class ResolverAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    // Taken from the registered vault, so that the notes are written where the application will
    // look for them.
    root = vault->path;
  }
  void write(const std::string& rel, std::string_view text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  tovel::testing::Harness h;
  std::string id;
  fs::path root;
};

TEST_F(ResolverAppTest, ReadsThePageListFromTheReconciledIndex) {
  write("Host.md", "![[Notes/Plan]]\n");
  write("Notes/Plan.md", "- step ^s\n  - detail\n");
  // Nothing here asks for indexing, yet notes written after the vault was registered are found, so
  // the call itself brings the index up to date first.
  auto r = resolve_transclusion(h.app(), id, TransclusionQuery{"plan", "Host.md", std::string("s"), 1});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(describe(*r), (std::vector<std::string>{"bullet@0:step ^s", "bullet@1:detail"}));

  auto unknown = resolve_transclusion(h.app(), "no-such-vault", TransclusionQuery{"plan", "Host.md", {}, 1});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("unknown vault"), std::string::npos) << unknown.error().message();

  // A broken lock must surface as an error and not as an unresolved page, which would read as if
  // the note didn't exist. It comes last because the cache can't be used afterwards.
  h.app().states().get<CacheDb>()->poison_for_tests();
  auto poisoned = resolve_transclusion(h.app(), id, TransclusionQuery{"plan", "Host.md", {}, 1});
  ASSERT_FALSE(poisoned);
  EXPECT_NE(poisoned.error().message().find("cache-db lock poisoned"), std::string::npos)
      << poisoned.error().message();
}

TEST_F(ResolverAppTest, ACorruptCacheDatabaseIsRecreatedAndReindexed) {
  write("Host.md", "![[Plan]]\n");
  write("Plan.md", "plan text\n");
  auto cache = h.app().states().get<CacheDb>();
  auto path = cache_db_path(cache->data_root(), id);
  ASSERT_TRUE(path) << path.error().message();
  fs::create_directories(path->parent_path());
  // Fills the database path with bytes that SQLite can't open as a database. The resolve below
  // must still succeed, from an index built anew out of the notes.
  std::ofstream(*path, std::ios::binary) << std::string(8192, 'z');
  auto r = resolve_transclusion(h.app(), id, TransclusionQuery{"Plan", "Host.md", std::nullopt, 1});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(describe(*r), (std::vector<std::string>{"paragraph@0:plan text"}));
  std::ifstream in(*path, std::ios::binary);
  // SQLite's file header is this text followed by a zero byte, so 15 bytes cover the readable
  // part.
  std::string header(15, '\0');
  in.read(header.data(), 15);
  EXPECT_EQ(header, "SQLite format 3");  // the damaged file was replaced, not read around
}

}  // namespace
}  // namespace tovel::exports
