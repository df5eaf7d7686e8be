/*
 * Exercises the stored collapsed state of note blocks, first through the command table as a front
 * end would call it, then directly on the cache database. Requests run through a registered
 * runner, and results are checked both from the reply and by counting rows in view_state. A vault
 * is known here once its folder exists under the data directory, so the tests that store rows
 * create that folder first.
 */
#include "kernel/store/view_state.hpp"

#include <gtest/gtest.h>

#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "store_support.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using store_testing::TempDir;

constexpr std::string_view kVault = "0123456789abcdef";

// Everything a view state command needs, without a sink or window. The member order matters: cache
// is built from data.path(), so data has to be declared before it.
struct Commands {
  TempDir data;
  std::shared_ptr<CacheDb> cache = std::make_shared<CacheDb>(data.path(), nullptr, nullptr);
  AppHandle app{"test", nullptr};
  CommandTable table;
  Commands() {
    app.states().manage(cache);
    app.states().manage(std::make_shared<AppState>(data.path() / "config.toml", toml::Document(), std::nullopt));
    register_view_state_commands(table);
  }
  // Runs one command and returns its success flag and reply. The answer is read as soon as the
  // runner returns, so the handler must reply before returning; with no reply the result is false
  // and null. The name has to be registered, because the row is used without a check.
  std::pair<bool, Json> call(std::string_view name, Json args) {
    std::pair<bool, Json> answer;
    Invocation inv{std::string(name), std::move(args), &app, nullptr, nullptr,
                   ReplyHandle([&](bool ok, Json value) { answer = {ok, std::move(value)}; })};
    const auto* row = table.find(name);
    row->runner(inv, row->params);
    return answer;
  }
};

TEST(ViewState, CollapseTwiceStoresOneKeyAndExpandingRemovesIt) {
  Commands c;
  fs::create_directories(c.data.path() / kVault);
  const Json set = {{"vaultId", kVault}, {"relPath", "a.md"}, {"blockKey", "k1"}, {"collapsed", true}};
  EXPECT_EQ(c.call("get_collapsed", {{"vaultId", kVault}, {"relPath", "a.md"}}).second, Json::array());
  EXPECT_EQ(c.call("set_collapsed", set), std::make_pair(true, Json(nullptr)));
  // Storing the same key again succeeds and must not add a second entry, as the next read shows.
  EXPECT_TRUE(c.call("set_collapsed", set).first);
  EXPECT_EQ(c.call("get_collapsed", {{"vaultId", kVault}, {"relPath", "a.md"}}).second, Json::array({"k1"}));
  Json unset = set;
  unset["collapsed"] = false;
  EXPECT_TRUE(c.call("set_collapsed", unset).first);
  // Expanding a block that has no row is a success too, so callers may repeat the request.
  EXPECT_TRUE(c.call("set_collapsed", unset).first);
  EXPECT_EQ(c.call("get_collapsed", {{"vaultId", kVault}, {"relPath", "a.md"}}).second, Json::array());
  EXPECT_FALSE(c.call("set_collapsed", {{"vaultId", kVault}, {"relPath", "a.md"}}).first);  // missing keys
}

TEST(ViewState, OverlongKeysAndPathsAreRefusedAndNothingIsStored) {
  Commands c;
  fs::create_directories(c.data.path() / kVault);
  const std::string long_key(kLongestBlockKey + 1, 'k');
  const std::string long_path = std::string(10 * 1024 * 1024, 'p') + ".md";
  // The whole path is short here, but its last component is 259 bytes (256 plus .md), so the
  // component limit is what refuses it.
  const std::string long_name = "notes/" + std::string(256, 'n') + ".md";
  struct Case {
    std::string path, key;
    bool ok;
    std::string_view message;  // how the refusal's message begins
  };
  // The nul case passes an explicit length of 6, since a plain C string would stop at the nul and
  // become just "a". The last case sits exactly at kLongestBlockKey, showing that the limit is
  // inclusive.
  const std::vector<Case> cases = {
      {"a.md", long_key, false, "editor error: the block key is longer than 1024 bytes"},
      {long_path, "k", false, "invalid path: path too long: "},
      {long_name, "k", false, "invalid path: path component too long: "},
      {std::string("a\0b.md", 6), "k", false, "invalid path: nul byte in path not allowed: "},
      {"../a.md", "k", false, "invalid path: parent traversal not allowed: "},
      {"/etc/a.md", "k", false, "invalid path: absolute path not allowed: "},
      {"a.md", std::string(kLongestBlockKey, 'k'), true, ""},
  };
  for (const auto& t : cases) {
    auto [ok, reply] =
        c.call("set_collapsed", {{"vaultId", kVault}, {"relPath", t.path}, {"blockKey", t.key}, {"collapsed", true}});
    EXPECT_EQ(ok, t.ok) << t.message;
    if (!t.ok) {
      // The dump is cut to 200 characters so that a reply quoting the 10 MiB path would not flood
      // the test output.
      EXPECT_TRUE(reply["message"].get<std::string>().starts_with(t.message)) << reply["message"].dump().substr(0, 200);
    }
  }
  // Only the one acceptable row was stored.
  auto path = cache_db_path(c.data.path(), kVault);
  ASSERT_TRUE(path);
  auto conn = open_cache_db(*path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(store_testing::count_rows(*conn, "view_state"), 1);
  EXPECT_EQ(c.call("get_collapsed", {{"vaultId", kVault}, {"relPath", "a.md"}}).second,
            Json::array({std::string(kLongestBlockKey, 'k')}));
  // Reading with a path too long to store yields an empty list, not a refusal.
  EXPECT_EQ(c.call("get_collapsed", {{"vaultId", kVault}, {"relPath", long_path}}).second, Json::array());
}

TEST(ViewState, UnknownVaultIsRefusedBeforeAnyFileIsMade) {
  Commands c;
  auto [ok, reply] = c.call("get_collapsed", {{"vaultId", "fedcba9876543210"}, {"relPath", "a.md"}});
  EXPECT_FALSE(ok);
  EXPECT_NE(reply.dump().find("unknown vault: fedcba9876543210"), std::string::npos);
  EXPECT_FALSE(fs::exists(c.data.path() / "fedcba9876543210"));
}

TEST(ViewState, MovingANoteReplacesTheDestinationsRows) {
  TempDir dir;
  auto conn = open_cache_db(dir.path() / "cache.db");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("INSERT INTO view_state VALUES ('a.md', 'x'), ('a.md', 'y'), ('b.md', 'z')"));
  ASSERT_TRUE(move_view_state(*conn, "a.md", "b.md"));
  // Sorting makes the comparison independent of storage order. A failed step ends the loop like
  // the last row does, and would show up as missing rows.
  auto s = conn->prepare("SELECT path || ':' || block_key FROM view_state ORDER BY 1");
  std::vector<std::string> rows;
  while (s->step().value_or(false)) rows.push_back(s->column_text(0));
  // The z row of b.md is gone: a move replaces the destination's keys and does not merge them.
  EXPECT_EQ(rows, (std::vector<std::string>{"b.md:x", "b.md:y"}));
  // A source without rows still clears the destination, so the two rows moved above disappear.
  ASSERT_TRUE(move_view_state(*conn, "none.md", "b.md"));
  EXPECT_EQ(store_testing::count_rows(*conn, "view_state"), 0);
}

}  // namespace
}  // namespace tovel
