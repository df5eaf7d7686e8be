/*
 * Covers the page queries at two levels. The first tests call rank_page_title, suggest_pages_in
 * and list_pages_in on a fixture database that rebuild fills from notes on disk. The QueryCommands
 * tests then go through the harness with named commands and JSON arguments, which adds vault
 * lookup, reply shapes, error messages and recovery of the cache file. Insert targets run through
 * both: a bare title when it is unique, otherwise the path without its extension.
 */
#include "features/derived/pages.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "features/derived/reconcile.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

TEST(RankPageTitle, StartElsewhereOrNot) {
  struct Case {
    std::string title;
    std::string needle;
    std::optional<int> rank;
  };
  // Rank 0 means the title starts with the needle and 1 that it holds it further in; no rank means
  // no match. The needles are in lower case already, and the title is folded to match, beyond
  // ASCII too. An empty needle counts as a start.
  const Case cases[] = {
      {"Plan", "plan", 0},          {"old plans", "plan", 1}, {"Roadmap", "plan", std::nullopt},
      {" Plan", "plan", 1},         // the title is not trimmed
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t", 0},  // Été
      {"anything", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_page_title(c.title, c.needle), c.rank) << c.title << " / " << c.needle;
}

// Holds the two fields that most tests compare; the defaulted equality lets whole lists be checked
// at once, order included.
struct Hit {
  std::string rel_path;
  std::string insert_target;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> hits_of(const PageSuggestions& s) {
  std::vector<Hit> out;
  for (const auto& h : s.hits) out.push_back({h.rel_path, h.insert_target});
  return out;
}

TEST(SuggestPages, RankThenShorterPathAndInsertTargets) {
  IndexFixture f;
  f.write("Notes/plan.md", "- a\n");
  f.write("plan.md", "- b\n");
  f.write("Archive/old plans.md", "- c\n");
  f.write("Planets/Mars.md", "- only the path holds the word\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto plan = suggest_pages_in(f.conn, "Plan");
  ASSERT_TRUE(plan) << plan.error().message();
  // The two notes titled plan share rank 0, so the shorter path goes first. They also share a
  // title, so each inserts its path. Planets/Mars.md has the word in its folder name and is left
  // out, because titles are what is matched.
  EXPECT_EQ(hits_of(*plan), (std::vector<Hit>{{"plan.md", "plan"},
                                              {"Notes/plan.md", "Notes/plan"},
                                              {"Archive/old plans.md", "old plans"}}));
  EXPECT_EQ(plan->hits[2].title, "old plans");
  EXPECT_FALSE(plan->truncated);

  auto path_only = suggest_pages_in(f.conn, "mars/");
  ASSERT_TRUE(path_only);
  EXPECT_TRUE(path_only->hits.empty());
}

TEST(SuggestPages, TitlesEqualUpToCaseInsertPathsAndUniqueTitlesKeepTheirCase) {
  IndexFixture f;
  f.write("a/Plan.md", "- a\n");
  f.write("b/plan.md", "- b\n");
  f.write("MiXed Case.md", "- c\n");
  f.write("x/y.markdown.md", "- d\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  // A query of spaces acts like an empty one and matches every page.
  auto all = suggest_pages_in(f.conn, " ");
  ASSERT_TRUE(all);
  // With a blank query the order is that of the path bytes, not of length: MiXed Case.md is longer
  // than a/Plan.md but M sorts before a. Plan and plan differ in case alone, so both insert their
  // paths. One .md is removed from the end, which leaves y.markdown.
  EXPECT_EQ(hits_of(*all), (std::vector<Hit>{{"MiXed Case.md", "MiXed Case"},
                                             {"a/Plan.md", "a/Plan"},
                                             {"b/plan.md", "b/plan"},
                                             {"x/y.markdown.md", "y.markdown"}}));
}

TEST(SuggestPages, EmptyQueryAndTheTwentyCut) {
  for (const int pages : {20, 21}) {
    IndexFixture f;
    // 11 shares no factor with 20 or 21, so each number comes up once but out of order: with 20
    // pages the names begin p10, p21, p12. Counting from 10 keeps two digits, so path order equals
    // number order.
    for (int i = 0; i < pages; ++i) f.write("p" + std::to_string(10 + (i * 11) % pages) + " topic.md", "- x\n");
    ASSERT_TRUE(rebuild(f.conn, f.root));
    for (const std::string query : {"", "TOPIC"}) {
      auto got = suggest_pages_in(f.conn, query);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->hits.size(), 20u) << pages << " " << query;
      // 20 matches fit exactly and must not be reported as cut; the 21st sets the flag.
      EXPECT_EQ(got->truncated, pages == 21) << pages << " " << query;
      for (int i = 0; i < 20; ++i) EXPECT_EQ(got->hits[i].rel_path, "p" + std::to_string(10 + i) + " topic.md");
    }
  }
}

TEST(ListPages, EveryPageInPathOrder) {
  IndexFixture f;
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.push_back("d/n" + std::to_string(100 + i) + ".md");
  // The notes are written in reverse, so the expected order cannot come from the order of
  // creation.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) f.write(*it, "- x\n");
  ASSERT_TRUE(rebuild(f.conn, f.root));
  auto pages = list_pages_in(f.conn);
  ASSERT_TRUE(pages);
  std::vector<std::string> got;
  for (const auto& p : *pages) got.push_back(p.rel_path);
  EXPECT_EQ(got, expected);
  EXPECT_EQ((*pages)[0].title, "n100");
}

// The commands as the front end calls them.
class QueryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    ASSERT_TRUE(vault) << vault.error().message();
    id = vault->id;
    root = vault->path;
  }
  void write(std::string_view rel, std::string_view bytes) { testing::write_note(root, rel, bytes); }
  // Asks the app's own CacheDb for its data root, so that a test damages the very file the
  // commands use.
  std::filesystem::path cache_file() {
    return *cache_db_path(h.app().states().get<CacheDb>()->data_root(), id);
  }

  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
};

TEST_F(QueryCommands, SearchOfSpacesAnswersEmptyButNeedsARegisteredVault) {
  auto reply = h.invoke("search", {{"vaultId", id}, {"query", "   "}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"pages":[],"blocks":[],"truncated":false})");
  const std::string unknown = "00000000000000aa";
  // The same blank query with an unknown id is refused, so a blank query does not get round the
  // vault lookup.
  auto refused = h.invoke("search", {{"vaultId", unknown}, {"query", "   "}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "vault error: unknown vault: " + unknown);
}

TEST_F(QueryCommands, ReplyShapesInTheirKeyOrder) {
  write("Projects/Inbox.md", "- the quick fox\n");
  auto search = h.invoke("search", {{"vaultId", id}, {"query", "quick"}});
  ASSERT_TRUE(search.ok) << search.value.dump();
  // Comparing the dumped text instead of the parsed value pins the order of the keys as well. The
  // snippet is cut around the match, and the spaces stay with the plain pieces.
  EXPECT_EQ(search.value.dump(),
            R"({"pages":[],"blocks":[{"rel_path":"Projects/Inbox.md","title":"Inbox","seq":0,"block_type":"bullet",)"
            R"("snippet":[{"text":"the ","highlight":false},{"text":"quick","highlight":true},)"
            R"({"text":" fox","highlight":false}]}],"truncated":false})");
  auto list = h.invoke("list_pages", {{"vaultId", id}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value.dump(), R"([{"rel_path":"Projects/Inbox.md","title":"Inbox"}])");
  auto suggest = h.invoke("suggest_pages", {{"vaultId", id}, {"query", "in"}});
  ASSERT_TRUE(suggest.ok) << suggest.value.dump();
  EXPECT_EQ(suggest.value.dump(),
            R"({"hits":[{"rel_path":"Projects/Inbox.md","title":"Inbox","insert_target":"Inbox"}],"truncated":false})");
}

TEST_F(QueryCommands, SearchAnswersTheSameAfterTheCacheIsGarbledOrDeleted) {
  write("Inbox.md", "- alpha one\n- alpha two\n");
  write("b.md", "- beta alpha\n");
  const Json args = {{"vaultId", id}, {"query", "alpha"}};
  auto before = h.invoke("search", args);
  ASSERT_TRUE(before.ok) << before.value.dump();
  ASSERT_EQ(before.value["blocks"].size(), 3u);
  {
    // Opening for both input and output keeps the existing file, so just its first bytes are
    // overwritten, where SQLite expects its header. The inner scope closes the stream, which
    // flushes the bytes before the next search.
    std::fstream file(cache_file(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file << "this is no database header";
  }
  tovel::testing::LogCapture logs;
  auto garbled = h.invoke("search", args);
  ASSERT_TRUE(garbled.ok) << garbled.value.dump();
  EXPECT_EQ(garbled.value, before.value);
  // On POSIX a deleted file can still be read through a descriptor that is already open, so an old
  // connection would not fail by itself; the loss has to be noticed some other way.
  ASSERT_EQ(::unlink(cache_file().c_str()), 0);
  auto deleted = h.invoke("search", args);
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, before.value);
  // One entry for the garbled file and one for the deleted file: both go through the same
  // recovery.
  EXPECT_EQ(logs.count("cache DB corrupt; recreating and reindexing"), 2u);
}

TEST_F(QueryCommands, LinkTargetAnswersTitlesPathsAndRefusals) {
  write("Unique Title.md", "- a\n");
  write("one/Plan.md", "- b\n");
  write("two/plan.md", "- c\n");
  write("Plan.MD", "- d\n");
  std::filesystem::create_directories(root / "x.md");
  std::filesystem::create_symlink(root / "Unique Title.md", root / "l.md");
  std::filesystem::create_symlink(root, root / "linked");
  // Brings the index up to date before fresh.md is written, so that the case for fresh.md asks
  // about a note the index has not seen.
  ASSERT_TRUE(h.invoke("list_pages", {{"vaultId", id}}).ok);  // the index as it is now
  write("fresh.md", "- written after the index\n");

  struct Case {
    std::string rel_path;
    bool ok;
    std::string answer;  // the insert target, or the error message
  };
  // The two plan notes differ in case alone and so insert their paths. The refusals cover an
  // extension in upper case, a folder named like a note, a symlink to a note, a symlinked folder
  // on the way, and a path that climbs out of the vault.
  const Case cases[] = {
      {"Unique Title.md", true, "Unique Title"},
      {"one/Plan.md", true, "one/Plan"},
      {"two/plan.md", true, "two/plan"},
      {"fresh.md", true, "fresh"},
      {"Plan.MD", false, "invalid path: not a note: Plan.MD"},
      {"x.md", false, "invalid path: not a note: x.md"},
      {"l.md", false, "invalid path: not a note: l.md"},
      {"linked/Unique Title.md", false, "invalid path: symlink in path not allowed: linked/Unique Title.md"},
      {"../outside.md", false, "invalid path: parent traversal not allowed: ../outside.md"},
  };
  for (const auto& c : cases) {
    auto reply = h.invoke("link_target", {{"vaultId", id}, {"relPath", c.rel_path}});
    ASSERT_EQ(reply.ok, c.ok) << c.rel_path << ": " << reply.value.dump();
    if (c.ok) {
      EXPECT_EQ(reply.value.dump(), Json({{"insert_target", c.answer}}).dump()) << c.rel_path;
    } else {
      EXPECT_EQ(reply.value["message"], c.answer) << c.rel_path;
    }
  }
  // A well-formed path with no file behind it is reported by its error kind, apart from the
  // invalid paths above.
  auto missing = h.invoke("link_target", {{"vaultId", id}, {"relPath", "gone.md"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["kind"], "NotFound") << missing.value.dump();
}

}  // namespace
}  // namespace tovel::derived
