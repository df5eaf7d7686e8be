// The page id stored beside each wiki link row must be the page its target
// names as the pages are now, through rebuilds and single pages written,
// renamed and removed, and the source page stored beside every row its
// block's; the graph read through those ids must answer as matching every
// row's text does.

#include <functional>
#include <string>
#include <vector>

#include "features/derived/graph.hpp"
#include "features/derived/link_stamps.hpp"
#include "features/derived/links.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/reply.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;
using testing::rows_of;

constexpr GraphFilters kEverything{true, true, false};

// Every link row whose stored page is not the one its target names now, as text for the failure.
std::vector<std::string> stale_link_pages(sqlite::Connection& conn) {
  auto pages = list_page_titles(conn);
  EXPECT_TRUE(pages);
  if (!pages) return {"no page list"};
  const LinkResolver resolver(*pages);
  std::vector<std::string> stale;
  for (const auto& row : rows_of(conn,
                                 "SELECT l.target, l.kind, l.target_page, (SELECT rel_path FROM pages WHERE id = "
                                 "l.target_page) FROM links l WHERE l.target_page IS NOT NULL",
                                 4)) {
    const std::string target = *row[0];
    const PageRow* named = *row[1] == "tag" ? nullptr : resolver.pick(target);
    const bool right = named != nullptr && !is_templates_path(named->rel_path) && row[3] && *row[3] == named->rel_path;
    if (!right) {
      stale.push_back(target + " stored as page " + *row[2] + " (" + row[3].value_or("none") + "), names " +
                      (named ? named->rel_path : std::string("none")));
    }
  }
  for (const auto& row : rows_of(conn,
                                 "SELECT l.target, l.source_page FROM links l WHERE l.source_page IS NOT "
                                 "(SELECT page_id FROM blocks WHERE id = l.source_block_id)",
                                 2)) {
    stale.push_back(*row[0] + " stored from page " + row[1].value_or("none") + ", not its block's");
  }
  return stale;
}

std::int64_t stored_link_pages(sqlite::Connection& conn) {
  return testing::count_of(conn, "SELECT count(*) FROM links WHERE target_page IS NOT NULL");
}

// The graph with every row matched by its text: the ids cleared on a copy of the rows.
std::string graph_by_text(sqlite::Connection& conn) {
  EXPECT_TRUE(conn.exec("SAVEPOINT by_text; UPDATE links SET target_page = NULL"));
  auto input = read_graph_edges(conn);
  EXPECT_TRUE(conn.exec("ROLLBACK TO by_text; RELEASE by_text"));
  if (!input) return input.error().message();
  return graph_snapshot_json(assemble_graph(*input, kEverything)).dump();
}

std::string graph_now(sqlite::Connection& conn) {
  auto input = read_graph_edges(conn);
  if (!input) return input.error().message();
  return graph_snapshot_json(assemble_graph(*input, kEverything)).dump();
}

struct Case {
  const char* name;
  std::function<void(IndexFixture&)> change;
};

TEST(LinkPages, StoredPagesFollowTargetPagesCreatedRenamedAndRemoved) {
  const std::vector<Case> cases = {
      {"a shorter path takes the title",
       [](IndexFixture& fx) { ASSERT_TRUE(index_page(fx.conn, "plan.md", "- the short plan\n")); }},
      {"the named page removed",
       [](IndexFixture& fx) { ASSERT_TRUE(unindex_page(fx.conn, "deep/plan.md")); }},
      {"the last page removed and its id taken by a new page",
       [](IndexFixture& fx) {
         ASSERT_TRUE(unindex_page(fx.conn, "zz/last.md"));
         ASSERT_TRUE(index_page(fx.conn, "other.md", "- takes the freed id [[last]]\n"));
       }},
      {"the named page renamed away",
       [](IndexFixture& fx) {
         ASSERT_TRUE(unindex_page(fx.conn, "deep/plan.md"));
         ASSERT_TRUE(index_page(fx.conn, "deep/scheme.md", "- the long plan\n"));
       }},
      {"a page renamed to a named title",
       [](IndexFixture& fx) {
         ASSERT_TRUE(unindex_page(fx.conn, "loose.md"));
         ASSERT_TRUE(index_page(fx.conn, "nowhere.md", "- now named\n"));
       }},
      {"a template page takes a title",
       [](IndexFixture& fx) {
         ASSERT_TRUE(unindex_page(fx.conn, "x.md"));
         ASSERT_TRUE(index_page(fx.conn, "templates/x.md", "- a form\n"));
       }},
      {"the source page written again",
       [](IndexFixture& fx) { ASSERT_TRUE(index_page(fx.conn, "a.md", "- see [[plan]] and [[last]] again\n")); }},
      {"a rename found by a reconcile",
       [](IndexFixture& fx) {
         std::filesystem::rename(fx.root / "deep" / "plan.md", fx.root / "plan.md");
         ASSERT_TRUE(reconcile_index(fx.conn, fx.root));
       }},
      {"a removal found by a reconcile",
       [](IndexFixture& fx) {
         fx.remove("zz/last.md");
         ASSERT_TRUE(reconcile_index(fx.conn, fx.root));
         ASSERT_TRUE(index_page(fx.conn, "zz/new.md", "- [[a]]\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFixture fx;
    fx.write("a.md", "- see [[plan]], [[deep/plan]], [[last]], [[nowhere]], [[x]] and [[zz/last]] #plan\n");
    fx.write("deep/plan.md", "- the long plan [[a]]\n");
    fx.write("loose.md", "- [[nowhere]] [[plan]]\n");
    fx.write("x.md", "- x\n");
    fx.write("zz/last.md", "- last by path [[a]]\n");
    ASSERT_TRUE(rebuild(fx.conn, fx.root));
    // The rebuild stored pages for the rows naming pages, so the checks below have ids to find stale.
    EXPECT_GE(stored_link_pages(fx.conn), 7);
    EXPECT_EQ(stale_link_pages(fx.conn), std::vector<std::string>{});
    c.change(fx);
    EXPECT_EQ(stale_link_pages(fx.conn), std::vector<std::string>{});
    EXPECT_EQ(graph_now(fx.conn), graph_by_text(fx.conn));
  }
}

// Notes listed but not written (unreadable, not UTF-8) leave their ids unused: rows naming them are
// matched by text, and a page later written under such an id is not taken for them.
TEST(LinkPages, ARebuildSkippingANoteStoresNoPageForIt) {
  IndexFixture fx;
  fx.write("a.md", "- [[b]] [[z]]\n");
  fx.write("b.md", "- [[a]]\n");
  fx.write("z.md", std::string("- \xff\xfe not text\n"));
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  EXPECT_EQ(rows_of(fx.conn, "SELECT target, target_page FROM links ORDER BY target", 2),
            (std::vector<testing::Row>{{"a", "1"}, {"b", "2"}, {"z", std::nullopt}}));
  ASSERT_TRUE(index_page(fx.conn, "y.md", "- takes the next id\n"));
  EXPECT_EQ(stale_link_pages(fx.conn), std::vector<std::string>{});
  EXPECT_EQ(graph_now(fx.conn), graph_by_text(fx.conn));
}

// An index filled before the column existed has no stored pages: its graph answers by text as the
// rebuilt one does by number, and a page written after the upgrade leaves no stale number.
TEST(LinkPages, AnIndexFromBeforeTheColumnAnswersAsARebuiltOne) {
  IndexFixture fx;
  fx.write("a.md", "- [[b]] [[deep/c]] [[gone]] #t\n");
  fx.write("b.md", "- [[a]] [[c]]\n");
  fx.write("deep/c.md", "- [[b]]\n");
  ASSERT_TRUE(rebuild(fx.conn, fx.root));
  ASSERT_GE(stored_link_pages(fx.conn), 4);
  const auto old_path = fx.temp.path() / "old.db";
  {
    auto earlier = testing::cache_db_of_release(old_path, 8);
    testing::copy_index_rows(earlier, fx.temp.path() / "data" / "cache.db");
  }
  auto upgraded = open_cache_db(old_path);
  ASSERT_TRUE(upgraded) << upgraded.error().message();
  EXPECT_EQ(stored_link_pages(*upgraded), 0);
  EXPECT_EQ(stale_link_pages(*upgraded), std::vector<std::string>{});  // the upgrade filled the source pages
  EXPECT_EQ(testing::count_of(*upgraded, "SELECT count(*) FROM links WHERE source_page IS NULL"), 0);
  EXPECT_EQ(graph_now(*upgraded), graph_now(fx.conn));
  ASSERT_TRUE(index_page(*upgraded, "gone.md", "- [[a]]\n"));
  ASSERT_TRUE(index_page(fx.conn, "gone.md", "- [[a]]\n"));
  EXPECT_EQ(stale_link_pages(fx.conn), std::vector<std::string>{});
  EXPECT_EQ(graph_now(*upgraded), graph_now(fx.conn));
}

TEST(LinkPages, ListedTargetsPickTheShortestPathAndLeaveTemplatesOut) {
  const ListedLinkTargets targets({"Notes/Plan.md", "Plan.md", "a.md", "templates/form.md", "z/a.md"});
  struct Want {
    const char* target;
    std::int64_t page;
  };
  for (const Want& w : {Want{"plan", 2}, Want{"notes/plan", 1}, Want{"a", 3}, Want{"z/a", 5}, Want{"form", 0},
                        Want{"templates/form", 0}, Want{"nowhere", 0}, Want{"plan.md", 0}}) {
    EXPECT_EQ(targets.page_of(w.target), w.page) << w.target;
  }
}

}  // namespace
}  // namespace tovel::derived
