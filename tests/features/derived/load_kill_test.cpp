// A whole-vault load killed in the middle (a real SIGKILL of the process that
// runs it) leaves a cache.db from which the next start answers exactly as a
// fresh rebuild does.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "features/derived/full_text_load.hpp"
#include "features/derived/pages.hpp"
#include "features/derived/reconcile.hpp"
#include "features/derived/search.hpp"
#include "features/derived/task_rows.hpp"
#include "support.hpp"

namespace tovel::derived {
namespace {

using testing::IndexFixture;

constexpr int kNotes = 3000;

void write_vault(const IndexFixture& f) {
  for (int i = 0; i < kNotes; ++i) {
    const std::string n = std::to_string(i);
    std::string text = "# Note ";
    text += n;
    text += "\n- alpha word";
    text += n;
    text += " [[note ";
    text += std::to_string((i * 7) % kNotes);
    text += "]] #tag";
    text += std::to_string(i % 13);
    text += "\n  - beta gamma ";
    text += n;
    text += "\n- [ ] task ";
    text += n;
    text += " \xF0\x9F\x93\x85 2025-0";
    text += std::to_string(1 + i % 9);
    text += "-1";
    text += std::to_string(i % 10);
    text += "\n- [x] done ";
    text += n;
    text += "\n";
    std::string rel = "f";
    rel += std::to_string(i % 20);
    rel += "/note ";
    rel += n;
    rel += ".md";
    f.write(rel, text);
  }
}

// What the three queries answer, as comparable text.
std::vector<std::string> answers(sqlite::Connection& conn) {
  std::vector<std::string> out;
  auto pages = list_pages_in(conn);
  EXPECT_TRUE(pages);
  if (pages) {
    for (const auto& p : *pages) out.push_back("page " + p.rel_path + " " + p.title);
  }
  for (const char* query : {"alpha", "gamma 12", "wor"}) {
    auto found = run_search_sql(conn, query);
    EXPECT_TRUE(found);
    if (!found) continue;
    for (const auto& p : found->pages) out.push_back(std::string("search page ") + query + " " + p.rel_path);
    out.push_back(std::string("search blocks ") + query + " " + std::to_string(found->blocks.size()) +
                  (found->truncated ? " truncated" : ""));
  }
  auto agenda = read_agenda_rows(conn);
  EXPECT_TRUE(agenda);
  if (agenda) {
    for (const auto& t : agenda->rows) {
      out.push_back("task " + t.rel_path + " " + std::to_string(t.seq) + " " + t.content + " " +
                    (t.due ? "due" : "-") + " " + (t.enclosing_task ? std::to_string(*t.enclosing_task) : "-"));
    }
  }
  return out;
}

using Load = Result<void> (*)(sqlite::Connection&, const std::filesystem::path&);

Result<void> run_rebuild(sqlite::Connection& conn, const std::filesystem::path& root) { return rebuild(conn, root); }
Result<void> run_first_reconcile(sqlite::Connection& conn, const std::filesystem::path& root) {
  auto r = reconcile_index(conn, root);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

TEST(WholeVaultLoad, KilledMidwayTheNextStartAnswersAsAFreshRebuild) {
  for (const Load load : {&run_rebuild, &run_first_reconcile}) {
    IndexFixture f;
    write_vault(f);
    const auto db = f.temp.path() / "data" / "cache.db";
    const auto scratch = FullTextLoad::scratch_path(db);
    f.conn.close();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto conn = open_cache_db(db);
      if (!conn) ::_exit(2);
      ::_exit(load(*conn, f.root) ? 0 : 3);
    }
    // The scratch file exists only while a load runs: killed now, the load is in its middle.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(scratch) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the load ended before it could be killed";

    // The next start: the file opens (its journal rolled back), and the first query reconciles.
    auto started = open_cache_db(db);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(reconcile_index(*started, f.root));
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_TRUE(started->exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)"));

    auto fresh = open_cache_db(f.temp.path() / "fresh" / "cache.db");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(rebuild(*fresh, f.root));
    const auto expected = answers(*fresh);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(2 * kNotes));
    EXPECT_EQ(answers(*started), expected);
  }
}

}  // namespace
}  // namespace tovel::derived
