/*
 * Checks which blocks refer to a page, through plain links, block links and tags, first against
 * fixed lists and then against a slow resolver built here. Hits are reduced to short path and
 * block number strings, so that whole lists compare in one step, order included. One small vault
 * with several pages titled alike feeds both index tests, and the second one edits the index
 * between checks to show that the cached page list keeps up. The last part asks the same question
 * through the command interface and compares the JSON text of the reply.
 */
#include "features/derived/references.hpp"

#include <string>
#include <vector>

#include "features/derived/page_keys.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

// Turns each hit into "path#seq" in the order given, so the second block of A.md reads "A.md#1".
std::vector<std::string> places(const std::vector<ReferenceHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.rel_path + "#" + std::to_string(hit.seq));
  return out;
}

std::vector<std::string> places(const std::vector<BlockHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.rel_path + "#" + std::to_string(hit.seq));
  return out;
}

// Two pages share the title Plan, so a bare [[plan]] has to choose: Plan.md wins over
// Notes/Plan.md, which is reached by naming its folder, as D.md does. Letter case, a .md ending
// and spaces inside the brackets make no difference. The templates note refers to the page in all
// three ways, yet is expected in no list.
void write_plan_vault(const IndexFixture& fx) {
  fx.write("Plan.md", "- the plan ^own1\n");
  fx.write("Notes/Plan.md", "- the other plan\n");
  fx.write("A.md", "- intro\n- see [[plan]]\n");
  fx.write("B.md", "- ref [[Plan#^k3x9]]\n- and [[PLAN|the plan]]\n");
  fx.write("C.md", "- about #plan\n");
  fx.write("D.md", "- [[notes/plan]] and [[Notes/Plan#^own9]]\n");
  fx.write("templates/T.md", "- [[plan]] [[Plan#^k3x9]] #plan\n");
  fx.write("E.md", "- [[Plan.md]] [[ plan ]]\n");
}

TEST(PageReferencesBody, LinksBlockRefsAndTagsOfOnePage) {
  IndexFixture fx;
  write_plan_vault(fx);
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  struct Case {
    std::string rel_path;
    std::vector<std::string> linked, tagged, block_refs;
  };
  // Links go to one exact path while tags go by title. So #plan in C.md counts for both Plan
  // pages, and even for "plan.md", which has no page and therefore no links. The two links in E.md
  // share a block and give one hit. An unknown page yields empty lists, not an error.
  const Case cases[] = {
      {"Plan.md", {"A.md#1", "B.md#1", "E.md#0"}, {"C.md#0"}, {"B.md#0"}},
      {"Notes/Plan.md", {"D.md#0"}, {"C.md#0"}, {"D.md#0"}},
      {"plan.md", {}, {"C.md#0"}, {}},
      {"Nowhere.md", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto refs = page_references(fx.conn, c.rel_path);
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_EQ(places(refs->linked), c.linked) << c.rel_path;
    EXPECT_EQ(places(refs->tagged), c.tagged) << c.rel_path;
    EXPECT_EQ(places(refs->block_refs), c.block_refs) << c.rel_path;
  }
  auto refs = page_references(fx.conn, "Plan.md");
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->linked.size(), 3u);
  // Entry 1 is B.md#1, whose link has an alias: the target reported is the alias text, not the
  // page name.
  EXPECT_EQ(refs->linked[1].target, "the plan");
  EXPECT_EQ(refs->linked[1].snippet, "and [[PLAN|the plan]]");
}

// Every wiki link of the vault resolved against every page: what the answer must equal.
std::pair<std::vector<std::string>, std::vector<std::string>> resolve_all(sqlite::Connection& conn,
                                                                          std::string_view rel_path) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  auto pages = list_page_titles(conn);
  auto rows = read_wikilink_rows(conn);
  EXPECT_TRUE(pages && rows);
  // EXPECT does not leave the function, so this return keeps the loop from dereferencing a failed
  // result.
  if (!pages || !rows) return out;
  for (const auto& row : *rows) {
    if (is_templates_path(row.rel_path)) continue;
    auto page = pick_link_target_page(row.target, *pages);
    // Paths are compared byte for byte, so PLAN.md and Plan.md count as different pages.
    if (!page || page->rel_path != rel_path) continue;
    (row.anchor ? out.second : out.first).push_back(row.rel_path + "#" + std::to_string(row.seq));
  }
  return out;
}

TEST(PageReferencesBody, AgreesWithResolvingEveryLinkAfterEdits) {
  IndexFixture fx;
  write_plan_vault(fx);
  fx.write("x/Plan.MD", "- a plan with another ending\n");
  fx.write("F.md", "- [[x/plan.md]] [[x/Plan]] [[ b ]] [[a#^z]]\n");
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  // PLAN.md has no page until it is indexed below; before that, both sides must come out empty for
  // it.
  const std::vector<std::string> paths{"Plan.md", "PLAN.md", "Notes/Plan.md", "A.md", "B.md", "x/Plan.MD", "templates/T.md"};
  auto check = [&](std::string_view when) {
    for (const auto& path : paths) {
      auto refs = page_references(fx.conn, path);
      ASSERT_TRUE(refs) << refs.error().message();
      const auto [linked, block_refs] = resolve_all(fx.conn, path);
      EXPECT_EQ(places(refs->linked), linked) << path << " " << when;
      EXPECT_EQ(places(refs->block_refs), block_refs) << path << " " << when;
    }
    // The page list the resolver was kept up to date with, against the rows as read now.
    auto keys = page_keys(fx.conn);
    auto rows = list_pages_by_path(fx.conn);
    ASSERT_TRUE(keys && rows);
    std::vector<PageRow> kept;
    // Only the rows are kept, so they compare with a fresh read, order included.
    for (const auto& page : (*keys)->pages) kept.push_back(page.row);
    EXPECT_EQ(kept, *rows) << when;
    EXPECT_EQ((*keys)->title_counts, count_title_keys(*rows)) << when;
  };
  check("at first");
  // A shorter page of the same title takes the links over; the cached resolver must notice.
  auto tx = sqlite::Transaction::begin(fx.conn);
  ASSERT_TRUE(index_page(fx.conn, "b/plan.md", "- short\n"));
  ASSERT_TRUE(index_page(fx.conn, "PLAN.md", "- bytewise first\n"));
  ASSERT_TRUE(tx->commit());
  check("after new pages");
  auto refs = page_references(fx.conn, "Plan.md");
  ASSERT_TRUE(refs);
  // PLAN.md is as long as Plan.md but sorts first, since 'L' is a lower byte than 'l', so the
  // links from A.md, B.md and E.md all move to it.
  EXPECT_TRUE(refs->linked.empty());
  // The winner leaves, a page takes another path and title, a save changes only a page's hash:
  // each time the kept list and resolver are patched at the logged rows.
  ASSERT_TRUE(unindex_page(fx.conn, "PLAN.md"));
  check("after the winner left");
  // Plain SQL bypasses the page writer, so the cached list has to learn of this change from the
  // table itself.
  ASSERT_TRUE(fx.conn.exec("UPDATE pages SET rel_path = 'c/p.md', title = 'p' WHERE rel_path = 'b/plan.md'"));
  check("after a rename");
  // The link moves from block 1 to block 0, so the expected hit becomes A.md#0.
  ASSERT_TRUE(index_page(fx.conn, "A.md", "- [[plan]] again\n"));
  check("after a save");
}

class ReferencesCommand : public ::testing::Test {
 protected:
  // The folder must exist before it is registered. A failed ASSERT here makes the test body be
  // skipped, so tests can rely on id and root.
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    root = vault->path;
  }
  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
};

TEST_F(ReferencesCommand, AnswersTheThreeListsInOrder) {
  testing::write_note(root, "Plan.md", "- the plan\n");
  // The heading takes seq 0, so the bullet is seq 1 and carries the heading as its context.
  testing::write_note(root, "A.md", "# Week\n- see [[plan]]\n");
  testing::write_note(root, "C.md", "- about #Plan\n");
  const auto reply = h.invoke("references", Json{{"vaultId", id}, {"relPath", "Plan.md"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // Comparing the dumped text pins the names and order of the fields as well as their values.
  EXPECT_EQ(reply.value.dump(),
            R"({"linked":[{"rel_path":"A.md","title":"A","seq":1,"block_type":"bullet","snippet":"see [[plan]]",)"
            R"("context":{"kind":"heading","text":"Week","chain":["Week"]},"target":"plan"}],)"
            R"("tagged":[{"rel_path":"C.md","title":"C","seq":0,"block_type":"bullet","snippet":[{"text":"about #Plan","highlight":false}]}],)"
            R"("block_refs":[]})");
  const auto unknown = h.invoke("references", Json{{"vaultId", "ffffffffffffffff"}, {"relPath", "Plan.md"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_NE(unknown.value.dump().find("unknown vault: ffffffffffffffff"), std::string::npos) << unknown.value.dump();
}

}  // namespace
}  // namespace tovel::derived
