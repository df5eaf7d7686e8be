// The decisions sync leaves to the user, through the command harness on a synced vault with its
// real sync store: identity rulings recorded once and followed by a round, bulk rulings that go on
// past a failing path, notices dismissed from the status, and the four page decisions queued to the
// harness's sync thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/sync/commands/decisions.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "support/log_capture.hpp"
#include "synced_vault_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The tests plant open decisions straight into the sync store or the shared SyncState, settle them
// by command, then read the outcome back from the store, the status reply and the scheduler's
// queue. DecisionDevice holds the helpers for this, all working on its one vault.
// use_quiet_scheduler has to run before round_requested or forget_rounds, since both follow a
// pointer that is null until then. The page decision tests leave the harness's own sync thread
// running, because it serves their commands.
PageId page_of(std::uint8_t fill) {
  PageId page{};
  page.fill(fill);
  return page;
}

struct DecisionDevice : SyncedVaultDevice {
  // A scheduler no thread serves, swapped in where a test counts the rounds a command asks for or
  // plants questions no round may settle meanwhile; the harness's own thread is stopped first.
  std::shared_ptr<SyncScheduler> quiet;

  void use_quiet_scheduler() {
    // Stopping comes before the swap, so the old thread can't run a round while a test plants its
    // questions. The member and the app's states then share one scheduler, which is how a test
    // sees what a command queued.
    stop_sync_thread(h().app());
    quiet = std::make_shared<SyncScheduler>(state<SharedRelayClient>());
    h().app().states().replace(quiet);
  }
  bool round_requested() {
    auto guard = quiet->queue_lock().lock();
    // A vault found in either set counts as asked for, and both are read under the one queue lock.
    return (*guard)->pending.contains(id) || (*guard)->requested.contains(id);
  }
  void forget_rounds() {
    // Both sets are emptied, so a later round_requested answers just for what came after this
    // call.
    auto guard = quiet->queue_lock().lock();
    (*guard)->pending.clear();
    (*guard)->requested.clear();
  }

  // Questions share page 7 unless a test says otherwise; the path is what tells them apart here.
  void ask(const std::string& path, std::uint8_t page = 7) {
    ASSERT_TRUE(ask_identity_question(*state<SyncDb>(), id, path, page_of(page)));
  }
  // The stored ruling of the path's question: none while unruled, "(no question)" without one.
  std::string ruled(const std::string& path) {
    auto question = pending_identity(*state<SyncDb>(), id, path).value();
    if (!question) return "(no question)";
    return question->ruling ? std::string(identity_ruling_label(*question->ruling)) : "(unruled)";
  }
  // Every later ruling of a path whose name starts with "broken" fails inside the store.
  void break_paths_named_broken() {
    // The trigger fires on updates alone, so ask can still insert a question for a broken path
    // afterwards. ABORT undoes the failing statement, which leaves that question unruled.
    auto made = state<SyncDb>()->write(id, [](sqlite::Connection& conn) -> Result<void> {
      return conn.exec(
          "CREATE TRIGGER refuse_broken BEFORE UPDATE ON sync_pending_identity WHEN NEW.path LIKE 'broken%' "
          "BEGIN SELECT RAISE(ABORT, 'this path cannot be ruled'); END");
    });
    ASSERT_TRUE(made) << made.error().message();
  }
  Json status() {
    auto reply = h().invoke("sync_status", {{"vaultId", id}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
};

TEST(IdentityRulings, EachCommandRecordsItsWordOnceAndAsksForARound) {
  struct Case {
    std::string command;
    std::string word;
  };
  const std::vector<Case> cases = {{"sync_identity_same_document", "same"},
                                   {"sync_identity_new_document", "new"},
                                   {"sync_identity_delete_file", "delete"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The first ruling of a question is final, so each command gets a new device with an open
    // question.
    DecisionDevice d;
    d.use_quiet_scheduler();
    d.ask("Plan.md");
    const Json listed = d.status()["decisions"];
    // Looking for the entry, not comparing the whole list, leaves room for other decisions in the
    // status.
    EXPECT_NE(std::find(listed.begin(), listed.end(), Json{{"path", "Plan.md"}, {"kind", "identity"}}), listed.end())
        << listed.dump();

    // std::nullopt stands for success; a string is the error message expected.
    expect_answer(d.h().invoke(c.command, {{"vaultId", d.id}, {"path", "Plan.md"}}), std::nullopt);
    EXPECT_EQ(d.ruled("Plan.md"), c.word);
    EXPECT_TRUE(d.round_requested());

    // A second ruling, of whatever kind, loses to the first and asks for nothing.
    d.forget_rounds();
    // The loop includes the command that just ruled, so repeating the same ruling is refused like
    // a different one.
    for (const auto& other : cases) {
      expect_answer(d.h().invoke(other.command, {{"vaultId", d.id}, {"path", "Plan.md"}}),
                    "sync error: this note no longer needs a decision");
    }
    EXPECT_EQ(d.ruled("Plan.md"), c.word);
    EXPECT_FALSE(d.round_requested());
  }
}

TEST(IdentityRulings, RefusalsRecordNothingAndAskForNoRound) {
  DecisionDevice d;
  d.use_quiet_scheduler();
  d.ask("Plan.md");
  // The trigger can go in before broken.md is asked about, as planting the question is an insert.
  d.break_paths_named_broken();
  d.ask("broken.md");
  struct Case {
    std::string vault;
    std::string path;
    std::string message;  // a prefix of the reply's message
  };
  // Plan.md has an open question in the real vault, so the first five rows fail on the vault id
  // alone. Ids shaped like paths, such as \"..\" and \"a/b\", get the same unknown vault answer as
  // a well-formed id that matches nothing.
  const std::vector<Case> cases = {
      {"", "Plan.md", "vault error: unknown vault: "},
      {".", "Plan.md", "vault error: unknown vault: ."},
      {"..", "Plan.md", "vault error: unknown vault: .."},
      {"a/b", "Plan.md", "vault error: unknown vault: a/b"},
      {"ffffffffffffffff", "Plan.md", "vault error: unknown vault: ffffffffffffffff"},
      {d.id, "Elsewhere.md", "sync error: this note no longer needs a decision"},
      // The store's own failure is the command's, unchanged.
      {d.id, "broken.md", "this path cannot be ruled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vault + " " + c.path);
    auto reply = d.h().invoke("sync_identity_new_document", {{"vaultId", c.vault}, {"path", c.path}});
    ASSERT_FALSE(reply.ok);
    // The command's own errors are compared whole. The store's failure is searched for instead,
    // which leaves open any text the database layer puts around it.
    if (c.message.starts_with("vault error") || c.message.starts_with("sync error")) {
      EXPECT_EQ(message_of(reply), c.message);
    } else {
      EXPECT_NE(message_of(reply).find(c.message), std::string::npos) << reply.value.dump();
    }
    EXPECT_FALSE(d.round_requested());
  }
  // Both questions survive the whole table, including the update that the trigger aborted.
  EXPECT_EQ(d.ruled("Plan.md"), "(unruled)");
  EXPECT_EQ(d.ruled("broken.md"), "(unruled)");
}

TEST(IdentityRulings, ABulkRulingGoesOnPastFailingPathsAndAlwaysAsksForARound) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::optional<std::string> message;
    std::vector<std::pair<std::string, std::string>> after;
  };
  // In the last row broken1, broken2 and broken3 fail, which gives the 3 in the message, while
  // a.md and c.md between them are still ruled. b.md has a question but isn't named, so it stays
  // unruled. Paths without a question don't count as failures.
  const std::vector<Case> cases = {
      {"every path ruled", {"a.md", "b.md"}, std::nullopt, {{"a.md", "delete"}, {"b.md", "delete"}, {"c.md", "(unruled)"}}},
      {"no open question counts as no failure", {"none.md", "other.md"}, std::nullopt, {{"a.md", "(unruled)"}}},
      {"an empty list", {}, std::nullopt, {{"a.md", "(unruled)"}}},
      {"three failing paths",
       {"broken1.md", "a.md", "broken2.md", "c.md", "broken3.md"},
       "sync error: 3 of these notes couldn't be updated. Try them again",
       {{"a.md", "delete"}, {"c.md", "delete"}, {"b.md", "(unruled)"}, {"broken2.md", "(unruled)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionDevice d;
    d.use_quiet_scheduler();
    d.break_paths_named_broken();
    for (const char* path : {"a.md", "b.md", "c.md", "broken1.md", "broken2.md", "broken3.md"}) d.ask(path);
    expect_answer(d.h().invoke("sync_identity_rule_all", {{"vaultId", d.id}, {"paths", c.paths}, {"ruling", "delete"}}),
                  c.message);
    // This holds for every row, even the empty list and the one with failures.
    EXPECT_TRUE(d.round_requested());
    for (const auto& [path, word] : c.after) EXPECT_EQ(d.ruled(path), word) << path;
  }
}

TEST(IdentityRulings, ABulkFailureIsLoggedWithItsPathAndCounted) {
  DecisionDevice d;
  d.use_quiet_scheduler();
  d.break_paths_named_broken();
  for (const char* path : {"a.md", "broken.md"}) d.ask(path);
  // The capture starts after the setup, so the lines searched below come from the ruling call.
  testing::LogCapture logs;
  const RulingCounts counts =
      record_identity_rulings(*d.state<SyncDb>(), d.id, {"broken.md", "a.md", "gone.md"}, IdentityRuling::Same);
  // Of three paths, a.md is ruled and broken.md fails. gone.md has no question and enters neither
  // count, so the two add up to 2, not 3.
  EXPECT_EQ(counts.ruled, 1u);
  EXPECT_EQ(counts.failed, 1u);
  const auto lines = logs.matching("bulk identity ruling: one path failed");
  // Exactly one line also shows that gone.md isn't logged as a failure.
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_NE(lines[0].find("broken.md"), std::string::npos) << lines[0];
}

TEST(IdentityRulings, TheBulkRulingWordIsCheckedBeforeTheVault) {
  DecisionDevice d;
  d.use_quiet_scheduler();
  d.ask("a.md");
  // The word is matched by case: \"Same\" is refused here, though \"same\" gets through further
  // down. The number 1 is refused as well.
  for (const Json& ruling : {Json("Same"), Json("trash"), Json(""), Json(1)}) {
    SCOPED_TRACE(ruling.dump());
    // An unknown vault would answer "unknown vault": the argument is refused first.
    auto reply = d.h().invoke("sync_identity_rule_all", {{"vaultId", ".."}, {"paths", {"a.md"}}, {"ruling", ruling}});
    ASSERT_FALSE(reply.ok);
    const std::string text = reply.value.dump();
    EXPECT_EQ(text.find("unknown vault"), std::string::npos) << text;
    EXPECT_NE(text.find("ruling"), std::string::npos) << text;
    // The same words are sent with a real vault, so the refusal can't come from the vault id.
    auto on_known = d.h().invoke("sync_identity_rule_all", {{"vaultId", d.id}, {"paths", {"a.md"}}, {"ruling", ruling}});
    ASSERT_FALSE(on_known.ok);
  }
  EXPECT_EQ(d.ruled("a.md"), "(unruled)");
  EXPECT_FALSE(d.round_requested());

  // With a valid word the check moves on to the vault, and now the vault error shows.
  auto unknown = d.h().invoke("sync_identity_rule_all", {{"vaultId", "a/b"}, {"paths", {"a.md"}}, {"ruling", "same"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(message_of(unknown), "vault error: unknown vault: a/b");
  EXPECT_FALSE(d.round_requested());
}

TEST(Notices, ADismissedNoticeLeavesTheStatusUntilAnotherIsRaised) {
  DecisionDevice d;
  d.use_quiet_scheduler();
  auto sync_state = d.state<SyncState>();
  // The number picks the kind: 0 reads kept-after-peer-delete, 1 restored-after-peer-edit and 2
  // asset-kept-after-peer-delete, as the status replies below show.
  ASSERT_TRUE(sync_state->add_notice(d.id, SyncNotice{"Plan.md", 0}));
  ASSERT_TRUE(sync_state->add_notice(d.id, SyncNotice{"photo.png", 2}));
  const Json both = Json::array({Json{{"path", "Plan.md"}, {"kind", "kept-after-peer-delete"}},
                                 Json{{"path", "photo.png"}, {"kind", "asset-kept-after-peer-delete"}}});
  EXPECT_EQ(d.status()["notices"], both);

  expect_answer(d.h().invoke("sync_dismiss_notice", {{"vaultId", d.id}, {"path", "Plan.md"}}), std::nullopt);
  EXPECT_EQ(d.status()["notices"], Json::array({both[1]}));

  // A dismissal isn't remembered against the path: a new notice for Plan.md shows again, listed
  // after the older photo.png.
  ASSERT_TRUE(sync_state->add_notice(d.id, SyncNotice{"Plan.md", 1}));
  EXPECT_EQ(d.status()["notices"],
            Json::array({both[1], Json{{"path", "Plan.md"}, {"kind", "restored-after-peer-edit"}}}));

  // Nothing to dismiss is no error and changes nothing.
  for (const auto& [vault, path] : std::vector<std::pair<std::string, std::string>>{
           {d.id, "missing.md"}, {d.id, "plan.md"}, {"ffffffffffffffff", "Plan.md"}, {"", "Plan.md"}}) {
    SCOPED_TRACE(vault + " " + path);
    // plan.md differs from Plan.md in case alone and dismisses nothing. Unknown and empty vault
    // ids succeed here too, unlike in the ruling commands.
    expect_answer(d.h().invoke("sync_dismiss_notice", {{"vaultId", vault}, {"path", path}}), std::nullopt);
  }
  EXPECT_EQ(d.status()["notices"].size(), 2u);
}

TEST(Notices, TwoNoticesOfOnePathGoWithOneDismissal) {
  DecisionDevice d;
  auto sync_state = d.state<SyncState>();
  ASSERT_TRUE(sync_state->add_notice(d.id, SyncNotice{"Plan.md", 0}));
  ASSERT_TRUE(sync_state->add_notice(d.id, SyncNotice{"Plan.md", 1}));
  // Dismissal goes by path and not by kind, so one call removes both entries.
  ASSERT_TRUE(dismiss_sync_notice(*sync_state, d.id, "Plan.md"));
  EXPECT_TRUE(sync_state->notices(d.id).value().empty());
}

TEST(PageDecisions, TheQueuedFourAnswerWhatTheirVerbsAnswer) {
  DecisionDevice d;
  struct Case {
    std::string command;
    Json args;
    std::optional<std::string> message;
  };
  // The bulk commands succeed with nothing to settle, while the single ones refuse a path that has
  // no registered page. An unknown vault fails in both forms.
  const std::vector<Case> cases = {
      {"sync_adopt_all_pages", {{"vaultId", d.id}}, std::nullopt},
      {"sync_supersede_all_pages", {{"vaultId", d.id}}, std::nullopt},
      {"sync_adopt_page", {{"vaultId", d.id}, {"path", "Ideas.md"}}, "sync error: no page registered for Ideas.md"},
      {"sync_supersede_page", {{"vaultId", d.id}, {"path", "Ideas.md"}}, "sync error: no page registered for Ideas.md"},
      {"sync_adopt_page", {{"vaultId", "ffffffffffffffff"}, {"path", "Ideas.md"}},
       "vault error: unknown vault: ffffffffffffffff"},
      {"sync_supersede_all_pages", {{"vaultId", "ffffffffffffffff"}}, "vault error: unknown vault: ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // The count is taken just before the command, so requests made while the device was set up
    // don't matter.
    const auto requests = d.relay.log().size();
    expect_answer(d.h().invoke(c.command, c.args), c.message);
    EXPECT_EQ(d.relay.log().size(), requests) << "no decision to settle asks the relay nothing";
  }
}

TEST(PageDecisions, ABulkAdoptNamesTheLastFailureAndKeepsTheDecisions) {
  DecisionDevice d;
  auto sync_state = d.state<SyncState>();
  for (std::uint8_t i = 0; i < 3; ++i) {
    // This records a.md, b.md and c.md with the distinct pages 0x40 to 0x42. They exist as
    // decisions only, with no page registered, so adopting any of them fails.
    ASSERT_TRUE(sync_state->record_page_decision(d.id, std::string(1, char('a' + i)) + ".md", page_of(0x40 + i)));
  }
  auto reply = d.h().invoke("sync_adopt_all_pages", {{"vaultId", d.id}});
  ASSERT_FALSE(reply.ok);
  // All three are tried despite the earlier failures, and c.md is named because it comes last. Its
  // reason is worded as sync_adopt_page words it for one path.
  EXPECT_EQ(message_of(reply),
            "sync error: 3 of 3 notes failed to adopt; their decisions still stand (last: c.md: no page registered "
            "for c.md)");
  const Json listed = d.status()["decisions"];
  // Page decisions appear in the same status list as identity questions, told apart by the kind
  // \"lineage\".
  EXPECT_EQ(listed, Json::array({Json{{"path", "a.md"}, {"kind", "lineage"}}, Json{{"path", "b.md"}, {"kind", "lineage"}},
                                 Json{{"path", "c.md"}, {"kind", "lineage"}}}));
}

}  // namespace
}  // namespace tovel::sync
