// `history_deleted`, `history_forget` and `history_forget_all` through the command harness,
// with coordinates drawn from a real account.db.
#include <gtest/gtest.h>

#include "coordinates_support.hpp"
#include "features/files/context.hpp"
#include "features/history/commands/deleted.hpp"
#include "features/history/commands/list.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/timeline.hpp"
#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"
#include "records_support.hpp"

namespace tovel::history {
namespace {

using testing::page_of;
using testing::RecordWriter;
using testing::TestAccount;

constexpr std::string_view kVault = "0123456789abcdef";
constexpr std::uint64_t kActor = 0x77;
// Differs from HistoryPlane{}, the plane used when the account holds no root, so a count on one
// plane cannot pick up records of the other.
const HistoryPlane kRoot{0xaa, 0xbb};

// Members initialise in declaration order, so the harness must stay first: db, account and w are
// all built from it. It is also destroyed last.
struct DeletedFixture {
  tovel::testing::Harness h;
  std::shared_ptr<HistoryDb> db = h.app().states().get<HistoryDb>();
  std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>(h.root() / "account.db", kActor);
  RecordWriter w{*db, kVault};

  // Puts the test account into the running app's services before a test issues its first command,
  // so drawn coordinates come from this account.
  DeletedFixture() { h.app().states().get<HistoryReadServices>()->account = account; }
  // The arguments are taken by value so that the vault id can be added without touching the
  // caller's object.
  tovel::testing::Reply call(std::string_view command, Json args = Json::object()) {
    args["vaultId"] = kVault;
    return h.invoke(command, args);
  }
  std::int64_t count(std::string_view sql) { return w.count(sql); }
  std::int64_t forgets(std::uint8_t page, const HistoryPlane& plane) {
    return count("SELECT COUNT(*) FROM history_records WHERE kind = 'forget' AND page = X'" + page_hex(page_of(page)) +
                 "' AND plane = X'" + page_hex(plane) + "'");
  }
};

// A class is a set of pages joined by aliases, and it is listed once if none of its pages is live.
TEST(HistoryDeletedCommand, ListsRetiredClassesOnceWithSummedCounts) {
  tovel::testing::Harness bare;
  // The vault directory exists but no history store was written into it. The command must answer
  // with an empty list rather than an error.
  std::filesystem::create_directories(bare.root() / "data" / std::string(kVault));
  EXPECT_EQ(bare.invoke("history_deleted", {{"vaultId", kVault}}).value, Json::array()) << "no store";

  DeletedFixture f;
  f.w.retired_page(1, "notes/old.md", 100);
  f.w.retired_page(2, "notes/older-name.md", 300);
  // Joins pages 1 and 2. The entry takes its id from page 1, its path and time from page 2,
  // retired later (300 against 100), and counts 1 + 2 = 3 revisions.
  f.w.alias(2, 1);
  f.w.retired_page(3, "notes/c.md", 200);
  // Retired last of all, at 400, so it would head the list, which runs from newest to oldest, if
  // its class were not kept alive by page 5.
  f.w.retired_page(4, "notes/d.md", 400);
  f.w.page(5, "notes/d-alive.md");
  f.w.alias(4, 5);  // its class holds a live page
  f.w.revision({.page = 1, .seq = 1, .ms = 10, .text = "a"});
  f.w.revision({.page = 2, .seq = 2, .ms = 20, .text = "b"});
  f.w.revision({.page = 2, .seq = 3, .ms = 30, .text = "c"});
  f.w.revision({.page = 3, .seq = 4, .ms = 40, .text = "d"});
  f.w.revision({.page = 4, .seq = 5, .ms = 50, .text = "e"});
  auto list = f.call("history_deleted");
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value, Json::parse(R"([
      {"id":")" + page_hex(page_of(1)) + R"(","path":"notes/older-name.md","retired_at_ms":300,"revisions":3},
      {"id":")" + page_hex(page_of(3)) + R"(","path":"notes/c.md","retired_at_ms":200,"revisions":1}])"));

  // The journal's deleted-day check reads the same rows.
  files::NoteServices services;
  // Fills the service slot that the call below goes through, so the same rows are checked once
  // more as typed values instead of JSON.
  fill_deleted_notes_slot(services, f.db);
  auto notes = services.deleted_notes(kVault);
  ASSERT_TRUE(notes.has_value());
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].last_path, "notes/older-name.md");
  EXPECT_EQ((*notes)[0].deleted_ms, 300);
  EXPECT_EQ((*notes)[0].page_id, page_of(1));
  EXPECT_EQ((*notes)[0].revisions, 3u);

  const auto before = f.count("SELECT COUNT(*) FROM history_records");
  // Asking to forget a class with a live page is not an error: the reply is ok and carries false.
  auto live = f.call("history_forget", {{"pageId", page_hex(page_of(4))}});
  ASSERT_TRUE(live.ok) << live.value.dump();
  EXPECT_EQ(live.value, false);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_records"), before) << "nothing written";
}

// Naming one page forgets its whole class. The root is set first, so the records land on that
// plane.
TEST(HistoryDeletedCommand, ForgettingWritesOneRecordPerMemberAndUnbinds) {
  DeletedFixture f;
  f.account->set_root(kVault, kRoot);
  f.w.retired_page(1, "notes/old.md", 100);
  f.w.retired_page(2, "notes/older.md", 300);
  f.w.alias(2, 1);
  f.w.revision({.page = 1, .seq = 1, .ms = 10, .text = "a"});
  f.w.revision({.page = 2, .seq = 2, .ms = 20, .text = "b"});
  auto forgot = f.call("history_forget", {{"pageId", page_hex(page_of(1))}});
  ASSERT_TRUE(forgot.ok) << forgot.value.dump();
  EXPECT_EQ(forgot.value, true);
  EXPECT_EQ(f.forgets(1, kRoot), 1);
  EXPECT_EQ(f.forgets(2, kRoot), 1);
  // The blob is kActor, 0x77, written as eight bytes with the high byte first.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_records WHERE kind = 'forget' AND actor = X'0000000000000077'"
                    " AND shared = 0 AND nonce IS NOT NULL"),
            2)
      << "drawn on this device's actor, pending publication";
  // Clearing the retired path is what takes the pages off the deleted list, and it is why the
  // repeated forget below answers false.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_pages WHERE retired_path IS NOT NULL"), 0);
  EXPECT_EQ(f.call("history_deleted").value, Json::array());
  EXPECT_EQ(f.call("history_forget", {{"pageId", page_hex(page_of(1))}}).value, false);
}

// The revisions sit on kRoot while the account now offers the zero plane, so a forget there alone
// would not cover them. One page therefore gets two records, one on each plane.
TEST(HistoryDeletedCommand, WithoutARootEarlierPlanesGetALocalForgetJustAfterTheirNewest) {
  DeletedFixture f;  // the account holds no root: the zero plane
  f.w.retired_page(1, "notes/old.md", 100);
  f.w.revision({.page = 1, .seq = 1, .ms = 1'000, .text = "a", .plane = kRoot});
  f.w.revision({.page = 1, .seq = 2, .ms = 5'000, .text = "b", .plane = kRoot});
  auto forgot = f.call("history_forget", {{"pageId", page_hex(page_of(1))}});
  ASSERT_TRUE(forgot.ok) << forgot.value.dump();
  EXPECT_EQ(forgot.value, true);
  EXPECT_EQ(f.forgets(1, HistoryPlane{}), 1);
  // The newest revision on that plane was minted at 5000, so the forget is stamped 5000 + 1 = 5001
  // to sort after it.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_records WHERE kind = 'forget' AND plane = X'" + page_hex(kRoot) +
                    "' AND minted_at_ms = 5001 AND shared = 2"),
            1);
}

TEST(HistoryDeletedCommand, ForgetAllCountsEachPageOnceAndRefusesBadIds) {
  DeletedFixture f;
  f.account->set_root(kVault, kRoot);
  f.w.retired_page(1, "notes/a.md", 100);
  f.w.retired_page(2, "notes/b.md", 200);
  f.w.revision({.page = 1, .seq = 1, .ms = 10, .text = "a"});
  f.w.revision({.page = 2, .seq = 2, .ms = 20, .text = "b"});
  const std::string one = page_hex(page_of(1));
  // The valid id comes first on purpose: the whole list is checked before anything is written, so
  // the bad second id leaves page 1 untouched.
  auto refused = f.call("history_forget_all", {{"pageIds", {one, "xyz"}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "io error: no such revision: xyz");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_records WHERE kind = 'forget'"), 0);

  // The same page twice counts once, so the reply is 1 and page 2 is the one entry left on the
  // deleted list.
  auto counted = f.call("history_forget_all", {{"pageIds", {one, one}}});
  ASSERT_TRUE(counted.ok) << counted.value.dump();
  EXPECT_EQ(counted.value, 1);
  EXPECT_EQ(f.call("history_deleted").value.size(), 1u);
}

TEST(HistoryDeletedCommand, WithoutACoordinateNothingIsForgotten) {
  DeletedFixture f;
  f.w.retired_page(1, "notes/a.md", 100);
  f.w.revision({.page = 1, .seq = 1, .ms = 10, .text = "a"});
  // Switched on after the setup, so the store has a page and a revision that could be lost.
  f.account->unavailable = true;
  // Packs two counts into one number to compare before and after: one record and one retired page
  // give 101. The two stay apart while fewer than 100 pages are retired.
  const auto before = f.count("SELECT COUNT(*) FROM history_records") * 100 +
                      f.count("SELECT COUNT(*) FROM history_pages WHERE retired_path IS NOT NULL");
  const std::string message =
      "These versions can't be forgotten right now because Tovel couldn't use its account database. Nothing was "
      "deleted. Try again after restarting Tovel.";
  // Both commands can run against the same fixture because a refused call must leave nothing
  // changed for the next one.
  for (auto [command, args] : {std::pair<std::string_view, Json>{"history_forget", {{"pageId", page_hex(page_of(1))}}},
                               {"history_forget_all", {{"pageIds", {page_hex(page_of(1))}}}}}) {
    auto reply = f.call(command, args);
    ASSERT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.value["message"], message);
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM history_records") * 100 +
                f.count("SELECT COUNT(*) FROM history_pages WHERE retired_path IS NOT NULL"),
            before);
}

}  // namespace
}  // namespace tovel::history
