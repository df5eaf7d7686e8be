// A received window and an identity settlement, failed or cut short at every disk-changing call:
// after reopening, the whole of each stands or none of it.

#include <gtest/gtest.h>

#include "crash_loop.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "registry_support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::RegisterProposal;

// Throws when the read fails, so an error can't be taken for one of the states the checks compare
// against.
std::string value(SyncDb& db, std::string_view vault, const std::string& sql) {
  auto read = db.read(vault, [&](sqlite::Connection& conn) -> Result<std::string> { return scalar(conn, sql); });
  if (!read) throw std::runtime_error(read.error().message());
  return *read;
}

CrashCase window_case() {
  CrashCase c;
  c.name = "store_registry_window";
  c.vault = "v";
  // Seeds the cursor row. Without it the subquery for `through` in the check would give NULL, and
  // NULL in a `||` chain makes the whole text NULL. The 7 also tells the untouched store from the
  // 50 that the window writes.
  c.build = [](SyncDb& db) { ASSERT_TRUE(sync::advance_registry_cursor(db, "v", 7)); };
  c.run = [](SyncDb& db) {
    sync::RegistryWindow window;
    // Three pages with two frames each give 6 rows in sync_frames and one frontier row per page, 3
    // in all. The two reports below and the cursor at 50 complete the "6,3,2,50" that the check
    // accepts.
    for (std::uint8_t p = 1; p <= 3; ++p) {
      window.pages.push_back(sync::WindowPage{
          page_id(p), {{2, 1, Bytes(300, p)}, {2, 2, Bytes(300, p)}}, vv({{2, 2}})});
    }
    window.reports.emplace_back(page_id(1), vv({{2, 1}}));
    window.reports.emplace_back(page_id(2), vv({{2, 2}}));
    window.through = 50;
    return sync::store_registry_window(db, "v", window).has_value();
  };
  c.check = [](SyncDb& db, const std::string& label) {
    const std::string stands =
        value(db, "v",
              "SELECT (SELECT COUNT(*) FROM sync_frames) || ',' || (SELECT COUNT(*) FROM sync_frontier) || ',' || "
              "(SELECT COUNT(*) FROM sync_reports) || ',' || (SELECT through FROM sync_cursor)");
    // All four numbers are compared as one text, so a mix such as "6,3,0,7" matches neither state
    // and fails with its label and contents.
    EXPECT_TRUE(stands == "6,3,2,50" || stands == "0,0,0,7") << label << ": " << stands;
  };
  return c;
}

CrashCase settle_case() {
  CrashCase c;
  c.name = "settle_identity_question";
  c.vault = "v";
  c.build = [](SyncDb& db) {
    // The stored register is a tombstone for page 1 at clock 9000.3, while the store's own
    // register clock stands lower, at 8000.0. The three rows are written in one call, and the
    // question is asked and ruled on afterwards, so the settlement starts with a ruling in place.
    const Bytes tomb = sync_protocol::encode_page_register(make_register("a.md", 1, {9000, 3}, true));
    ASSERT_TRUE(db.write("v", [&](sqlite::Connection& conn) -> Result<void> {
      if (auto r = sync::upsert_registry_row(conn, "a.md", page_id(1)); !r) return r;
      if (auto r = sync::upsert_register_row(conn, "a.md", tomb); !r) return r;
      return sync::store_register_clock(conn, {8000, 0});
    }));
    ASSERT_TRUE(sync::ask_identity_question(db, "v", "a.md", page_id(1)));
    ASSERT_TRUE(sync::rule_identity_question(db, "v", "a.md", sync::IdentityRuling::New));
  };
  c.run = [](SyncDb& db) {
    // The proposal names a new page, 0x42, for the same path. Its 20000 is above both the 8000.0
    // and the 9000.3 seeded in build, so a finished settlement leaves the clock at 20000.0.
    return sync::settle_identity_question(db, "v", "a.md",
                                          RegisterProposal{"a.md", {9000, 3}, 20000, kActor, page_id(0x42), false}, true)
        .has_value();
  };
  c.check = [](SyncDb& db, const std::string& label) {
    const std::string clock = value(db, "v", "SELECT physical || '.' || logical FROM sync_register_clock");
    const std::string page = value(db, "v", "SELECT page_id FROM page_registry WHERE path = 'a.md'");
    const std::string questions = value(db, "v", "SELECT COUNT(*) FROM sync_pending_identity");
    auto reg = sync::page_register(db, "v", "a.md");
    // Both accepted outcomes have a register for a.md, either the old tombstone or the new live
    // one, so a missing row is a failure in itself. The outer test covers the read and the inner
    // one the presence of the row.
    ASSERT_TRUE(reg && *reg) << label;
    // The clock alone picks the branch, then each of the other parts has to agree with it. A new
    // clock beside the old page, or a removed question beside the old clock, fails in whichever
    // branch it lands.
    const bool settled = clock == "20000.0";
    if (settled) {
      EXPECT_EQ(page, "42424242424242424242424242424242") << label;
      EXPECT_EQ(questions, "0") << label;
      EXPECT_TRUE(!(*reg)->deleted && (*reg)->page == page_id(0x42) && (*reg)->clock == (RegisterClock{20000, 0}))
          << label;
    } else {
      EXPECT_EQ(clock, "8000.0") << label;
      EXPECT_EQ(page, "01010101010101010101010101010101") << label;
      EXPECT_EQ(questions, "1") << label;
      EXPECT_TRUE((*reg)->deleted && (*reg)->page == page_id(1)) << label;
    }
  };
  return c;
}

const std::vector<sync::Transition>& three_transitions() {
  static const std::vector<sync::Transition> transitions{sync::Transition::move("a.md", "x.md"),
                                                         sync::Transition::remove("b.md"),
                                                         sync::Transition::move("c.md", "d.md")};
  return transitions;
}

// Renders the table as one text that can be compared whole. A missing dest becomes '-', since a
// NULL would void its row's text and group_concat would drop that row. The outer IFNULL turns the
// NULL that group_concat gives for no rows into an empty string.
std::string intents_table(SyncDb& db) {
  return value(db, "v",
               "SELECT IFNULL(group_concat(row, ' '), '') FROM (SELECT path || ':' || kind || ':' || IFNULL(dest, '-') "
               "AS row FROM sync_transition_intents ORDER BY path)");
}

// One of the paths of the batch already has an intent, so standing the batch must replace a row as
// well as insert two, and withdrawing it must put the old row back.
void stand_fixture(SyncDb& db) {
  exec_on(db, "v", "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'delete', NULL)");
}

constexpr std::string_view kBeforeStand = "a.md:delete:-";
constexpr std::string_view kAfterStand = "a.md:move:x.md b.md:delete:- c.md:move:d.md";

CrashCase stand_case() {
  CrashCase c;
  c.name = "stand_transition_intents";
  c.vault = "v";
  c.build = stand_fixture;
  c.run = [](SyncDb& db) { return sync::stand_transition_intents(db, "v", three_transitions()).has_value(); };
  c.check = [](SyncDb& db, const std::string& label) {
    const std::string table = intents_table(db);
    EXPECT_TRUE(table == kBeforeStand || table == kAfterStand) << label << ": " << table;
  };
  return c;
}

// The intents stood in build are handed to run through a shared pointer that both lambdas capture.
// It keeps them alive after this function has returned, and each build overwrites them with what
// that store's own call gave back.
CrashCase withdraw_case() {
  auto standing = std::make_shared<sync::StandingIntents>();
  CrashCase c;
  c.name = "withdraw_transition_intents";
  c.vault = "v";
  c.build = [standing](SyncDb& db) {
    stand_fixture(db);
    auto stood = sync::stand_transition_intents(db, "v", three_transitions());
    ASSERT_TRUE(stood);
    *standing = std::move(*stood);
  };
  c.run = [standing](SyncDb& db) {
    // Works on a copy, so the shared value is still whole if run is called again. The call's
    // outcome isn't passed on here, so run reports success and the check alone judges the table.
    sync::withdraw_transition_intents(db, "v", sync::StandingIntents(*standing));
    return true;
  };
  c.check = [](SyncDb& db, const std::string& label) {
    const std::string table = intents_table(db);
    EXPECT_TRUE(table == kAfterStand || table == kBeforeStand) << label << ": " << table;
  };
  return c;
}

TEST(StoreCrashTest, AFailedCallLeavesAllOrNothing) {
  for (const CrashCase& c : {window_case(), settle_case(), stand_case(), withdraw_case()}) fail_at_every_call(c);
}

TEST(StoreCrashTest, AProcessEndedInACallLeavesAllOrNothing) {
  for (const CrashCase& c : {window_case(), settle_case(), stand_case(), withdraw_case()}) end_at_every_call(c);
}

}  // namespace
}  // namespace tovel::sync_testing
