// The vocabulary's names from a vault's cache.db: the note's links first, then the most linked pages.
#include <gtest/gtest.h>

#include <map>

#include "fake_engine.hpp"
#include "features/voice/engine/vocabulary.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

// Writes pages and links into a cache database with plain SQL and compares the list of names read
// back from it, order included. The fixture's fill() and collect_vault_vocabulary() must use the
// same cache and the same vault key, or the names would be looked for in another database. The
// engine's model store has an empty catalogue: no model is needed, since the engine is only asked
// whether it takes a vocabulary.
constexpr std::string_view kVault = "0123456789abcdef";

struct Link {
  // Must be the path of a page passed to the same fill() call; an unknown one makes page_ids.at()
  // throw.
  std::string source;  // page path
  // Lower case in the rows below, with or without the folder and without the extension.
  std::string target;  // as the index stores it
  // Empty when the link has no text of its own; the name then comes from the page's title.
  std::string display;
};

// The folders are declared first because the cache and the engine are built from their paths, and
// so they are also removed last.
class VaultNames : public ::testing::Test {
 protected:
  // Call it once per test: page and block numbers are counted from 1 and fit only empty tables.
  void fill(const std::vector<std::pair<std::string, std::string>>& pages, const std::vector<Link>& links) {
    auto r = cache_.with_conn_recovering(kVault, vault_.path(), [&](sqlite::Connection& conn) -> Result<void> {
      std::int64_t block = 0;
      std::map<std::string, std::int64_t> page_ids;
      for (const auto& [path, title] : pages) {
        auto stmt = conn.prepare("INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, '')");
        // EXPECT and not ASSERT, because a fatal check returns nothing and this lambda has to
        // return a Result.
        EXPECT_TRUE(stmt && stmt->bind(1, std::string_view(path)) && stmt->bind(2, std::string_view(title)) && stmt->run());
        // The right side is evaluated before the key is inserted, so the first page gets 0 + 1 =
        // 1, the id SQLite gives the first row. Paths must be distinct.
        page_ids[path] = static_cast<std::int64_t>(page_ids.size()) + 1;
      }
      for (const auto& link : links) {
        // One block per link, in order, so the note's links keep their order.
        auto b = conn.prepare(
            "INSERT INTO blocks (id, page_id, seq, depth, block_type, content) VALUES (?1, ?2, ?1, 0, 'p', '')");
        // ?1 fills both id and seq, so a block's number is also its place in the page.
        EXPECT_TRUE(b && b->bind(1, ++block) && b->bind(2, page_ids.at(link.source)) && b->run());
        auto l = conn.prepare("INSERT INTO links (source_block_id, target, kind, display) VALUES (?1, ?2, 'wikilink', ?3)");
        EXPECT_TRUE(l && l->bind(1, block) && l->bind(2, std::string_view(link.target)) && l->bind(3, std::string_view(link.display)) && l->run());
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  tovel::testing::TempDir data_{"tovel-vocab-data"};
  tovel::testing::TempDir vault_{"tovel-vocab-vault"};
  CacheDb cache_{data_.path(), std::make_shared<ExhaustionState>(), nullptr};
  WhisperEngine engine_{ModelStore::create({}, data_.path() / "models"), 1};
};

TEST_F(VaultNames, NoteLinksFirstThenPagesByLinkCount) {
  // At 65 characters this title is too long to be kept and appears in neither list.
  const std::string long_title(65, 'L');
  fill(
      {
          {"notes/today.md", "Today"},
          {"people/Ada Lovelace.md", "Ada Lovelace"},
          {"Grace.md", "Grace"},
          {"journal/2024-05-01.md", "2024-05-01"},
          {"templates/tpl.md", "Template Page"},
          {"X.md", "X"},
          {"Long.md", long_title},
          {"Only From Template.md", "Only From Template"},
          {"Zeta.md", "Zeta"},
          {"Beta.md", "Beta"},
      },
      {
          // The display repeats the folder path: only its last segment, in the user's letter case.
          {"notes/today.md", "people/ada lovelace", "People/ADA Lovelace"},
          {"notes/today.md", "grace", ""},
          {"notes/today.md", "grace", "Amazing Grace"},  // an alias is a name of its own
          {"notes/today.md", "people/ada lovelace", ""},  // "Ada Lovelace": already kept in another case
          {"notes/today.md", "2024-05-01", ""},
          {"notes/today.md", "journal/2024-05-01", "the day"},
          {"notes/today.md", "nowhere", ""},  // names no page
          {"notes/today.md", "zeta", "Zeta#Part two"},
          {"notes/today.md", "x", ""},
          {"Zeta.md", "grace", ""},
          {"Zeta.md", "beta", ""},
          {"Beta.md", "zeta", ""},
          {"Beta.md", "2024-05-01", ""},
          {"Beta.md", "2024-05-01", ""},
          {"Beta.md", "2024-05-01", ""},
          {"templates/tpl.md", "only from template", ""},
          {"templates/tpl.md", "only from template", ""},
          {"templates/tpl.md", "only from template", ""},
          {"templates/tpl.md", "only from template", ""},
      });
  // Links counted: Grace 3, Ada Lovelace 2, Zeta 2, Beta 1; the rest 0 (ties by title).
  EXPECT_EQ(collect_vault_vocabulary(engine_, cache_, kVault, "notes/today.md"),
            (std::vector<std::string>{"ADA Lovelace", "Grace", "Amazing Grace", "Zeta", "Beta", "Only From Template",
                                      "Today"}));
  // Without a note the names are the titles alone: "Ada Lovelace" is spelled as its page has it
  // and the alias "Amazing Grace" is gone.
  EXPECT_EQ(collect_vault_vocabulary(engine_, cache_, kVault, std::nullopt),
            (std::vector<std::string>{"Grace", "Ada Lovelace", "Zeta", "Beta", "Only From Template", "Today"}));
}

TEST_F(VaultNames, AtMostTwoHundredNames) {
  std::vector<std::pair<std::string, std::string>> pages;
  // Starting at 1000 keeps the numbers at four digits, so sorting by title is sorting by number.
  // No page has a link, so the title alone decides.
  for (int i = 0; i < 250; ++i) pages.emplace_back("p" + std::to_string(i) + ".md", "Page " + std::to_string(1000 + i));
  fill(pages, {});
  const auto names = collect_vault_vocabulary(engine_, cache_, kVault, std::nullopt);
  ASSERT_EQ(names.size(), 200u);
  EXPECT_EQ(names.front(), "Page 1000");
  EXPECT_EQ(names.back(), "Page 1199");
}

TEST_F(VaultNames, NoVocabularyWhenTheEngineTakesNoneOrTheStoreFails) {
  // The page would give a name, so an empty list below comes from the engine or the store and not
  // from an empty vault.
  fill({{"A.md", "Alpha"}}, {});
  testing::FakeEngine takes_none;
  EXPECT_TRUE(collect_vault_vocabulary(takes_none, cache_, kVault, std::nullopt).empty());

  tovel::testing::LogCapture logs;
  // Only after the first check, since the cache fails from here on.
  cache_.poison_for_tests();
  // A failing store is no error for the caller: the list is empty and one log line tells why.
  EXPECT_TRUE(collect_vault_vocabulary(engine_, cache_, kVault, std::nullopt).empty());
  EXPECT_EQ(logs.count("the vault's names were not read for transcription"), 1u);
}

}  // namespace
}  // namespace tovel::voice
