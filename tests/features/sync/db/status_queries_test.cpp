// The status's reads of a vault's store, the decisions list, the store copy for a vault transfer,
// and closing and holding a vault's store.

#include "features/sync/db/status_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/sync/config/session_reset.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/republish.hpp"
#include "kernel/runtime/poison_mutex.hpp"
#include "registry_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AttentionCause;
using sync::AttentionEntry;
using sync::DecisionEntry;
using sync::DecisionKind;

// Compared with captured log text, so it has to follow the wording of the logged message.
constexpr std::string_view kUnknown = "stored failure has an unknown refusal reason; reading it as the unattributed cause";

// The sync state's lineage holds of the tests: one map per vault behind the kernel's poisonable mutex.
class TestLineageHolds final : public sync::LineageHolds {
 public:
  // Returns a copy made while the lock is held, so callers never see the shared map. A vault
  // without an entry gives an empty map, and a poisoned lock gives an error, which keeps "no
  // holds" apart from "holds unreadable".
  Result<std::map<PageId, std::string>> lineage_held_pages(std::string_view vault) const override {
    auto guard = held.lock();
    if (!guard) return std::unexpected(sync::sync_state_poisoned_error());
    auto it = (*guard)->find(std::string(vault));
    if (it == (*guard)->end()) return std::map<PageId, std::string>{};
    return it->second;
  }
  // Mutable because the const read above has to take the lock; public so that a test can fill and
  // poison it directly.
  mutable PoisonMutex<std::map<std::string, std::map<PageId, std::string>>> held;
};

class StatusQueriesTest : public RegistryTest {
 protected:
  // The reason is pasted in as SQL, so callers bring their own quotes: "'gap'" stores text and
  // "NULL" stores a null.
  void failure(const PageId& page, std::string_view reason) {
    exec_on(db_, vault_, "INSERT INTO sync_failures (page, reason) VALUES (" + blob_literal(page) + ", " +
                             std::string(reason) + ")");
  }
  // A failed assertion here leaves only this helper; the calling test is marked failed but runs
  // on.
  void name(std::string_view path, const PageId& page) {
    ASSERT_TRUE(db_.write(vault_, [&](sqlite::Connection& conn) { return sync::upsert_registry_row(conn, path, page); }));
  }
  // Writes seqs 1 to count, so a second call for the same page and actor would clash on the frame
  // key.
  void frames(const PageId& page, std::uint64_t actor, std::uint64_t count) {
    for (std::uint64_t seq = 1; seq <= count; ++seq) {
      exec_on(db_, vault_, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + blob_literal(page) + ", " +
                               std::to_string(actor) + ", " + std::to_string(seq) + ", x'00')");
    }
  }
  std::uint32_t unconfirmed() {
    auto n = sync::unconfirmed_frame_count(db_, vault_, kActor);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(0);
  }
};

// Eight failures give seven entries, as the one on the registry page is not listed. Causes follow
// the stored reason: gap, quota and mismatch are retried, while NULL, 'other' and an unknown word
// are unattributed.
TEST_F(StatusQueriesTest, NeedsAttentionNamesEachFailedPageAndItsCause) {
  PageId counting{};
  // Bytes 200 to 215. This page gets no path below, so its entry must spell out the page id
  // instead, after the named ones.
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(200 + i);
  failure(page_id(1), "'other'");
  failure(page_id(2), "NULL");
  failure(page_id(3), "'gap'");
  failure(page_id(4), "'compaction_refused'");
  failure(page_id(5), "'quota'");
  failure(page_id(6), "'whatever'");
  failure(sync_protocol::kRegistryPageId, "'gap'");
  failure(counting, "'mismatch'");
  for (std::uint8_t p = 1; p <= 6; ++p) name("n" + std::to_string(p) + ".md", page_id(p));
  ASSERT_TRUE(sync::queue_republish(db_, vault_, page_id(4)));

  ::tovel::testing::LogCapture logs;
  const std::vector<AttentionEntry> want{
      {"n1.md", AttentionCause::Unattributed}, {"n2.md", AttentionCause::Unattributed},
      {"n3.md", AttentionCause::Retrying},     {"n4.md", AttentionCause::Republishing},
      {"n5.md", AttentionCause::Retrying},     {"n6.md", AttentionCause::Unattributed},
      {"page PageId([200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215])",
       AttentionCause::Retrying},
  };
  EXPECT_EQ(sync::failures_with_reasons(db_, vault_).value(), want);
  // Page 3 still has the reason 'gap', which read as Retrying a moment ago; a queued republish
  // takes precedence over the reason.
  ASSERT_TRUE(sync::queue_republish(db_, vault_, page_id(3)));
  auto again = sync::failures_with_reasons(db_, vault_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[2].cause, AttentionCause::Republishing);
  // Two reads, each warning once about 'whatever'. NULL and 'other' give the same cause but add no
  // warning, or the count would be higher.
  EXPECT_EQ(logs.count(kUnknown), 2u);
  EXPECT_NE(logs.matching(kUnknown)[0].find("whatever"), std::string::npos) << logs.text();
  EXPECT_EQ(sync::attention_json(want[3]).dump(), R"({"path":"n4.md","cause":"republishing"})");

  // One page id of 15 bytes fails the whole read instead of being skipped. The row stays in the
  // store, so checks that need a working list have to come before it.
  exec_on(db_, vault_, "INSERT INTO sync_failures (page, reason) VALUES (zeroblob(15), 'gap')");
  auto short_page = sync::failures_with_reasons(db_, vault_);
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

TEST_F(StatusQueriesTest, UnconfirmedFramesAreThisDevicesAboveTheConfirmedMark) {
  EXPECT_EQ(unconfirmed(), 0u);
  frames(page_id(1), kActor + 1, 5);
  EXPECT_EQ(unconfirmed(), 0u);
  frames(page_id(1), kActor, 6);
  frames(page_id(2), kActor, 3);
  frames(sync_protocol::kRegistryPageId, kActor, 4);
  // 6 frames on page 1 and 3 on page 2; the 4 on the registry page and the 5 of the other actor
  // are left out.
  EXPECT_EQ(unconfirmed(), 9u);
  // A mark of 4 on page 1 leaves seqs 5 and 6 there, and with the 3 of page 2 that makes 5.
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(1), kActor, 4, vv({})));
  ASSERT_TRUE(sync::record_reship_from(db_, vault_, page_id(1), kActor, 1));  // not looked at here
  EXPECT_EQ(unconfirmed(), 5u);
  // Marks and seqs of 2^63 and up compare as unsigned values.
  constexpr std::uint64_t kHigh = std::uint64_t{1} << 63;
  // Seq 2^63 + 1 becomes a negative number when cast for SQLite. Compared as signed it would fall
  // below the mark of 4 and go uncounted; compared as unsigned it raises the count to 6.
  exec_on(db_, vault_, "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (" + blob_literal(page_id(1)) + ", " +
                           std::to_string(kActor) + ", " + std::to_string(static_cast<std::int64_t>(kHigh + 1)) +
                           ", x'00')");
  EXPECT_EQ(unconfirmed(), 6u);
  // The mark now covers seqs 5 and 6 but not 2^63 + 1, so page 1 has one frame left and page 2
  // still has 3.
  ASSERT_TRUE(sync::record_confirmed(db_, vault_, page_id(1), kActor, kHigh, vv({})));
  EXPECT_EQ(unconfirmed(), 4u);

  EXPECT_EQ(sync::advisory_watch(db_, vault_).value(), std::nullopt);
  exec_on(db_, vault_,
          "INSERT INTO sync_advisory_watch (id, digest, since_ms, frames_since, frames_now) VALUES (0, 7, 1000, 3, 9)");
  // The three values are since_ms, frames_since and frames_now; the stored digest 7 is not part of
  // the result.
  EXPECT_EQ(sync::advisory_watch(db_, vault_).value(), (sync::AdvisoryWatch{1000, 3, 9}));
}

TEST_F(StatusQueriesTest, DecisionsListLineageHoldsThenUnruledQuestions) {
  TestLineageHolds holds;
  (*holds.held.lock())->emplace(vault_, std::map<PageId, std::string>{{page_id(9), "z.md"}, {page_id(2), "y.md"}});
  // b.md is asked first and has the lower page id, yet a.md is expected first below, so questions
  // are ordered by path rather than by age or page. The holds come out of a map keyed by page id,
  // which puts page 2 before page 9.
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "b.md", page_id(5)));
  ASSERT_TRUE(sync::ask_identity_question(db_, vault_, "a.md", page_id(6)));
  auto lineage = sync::lineage_decisions(holds, vault_);
  ASSERT_TRUE(lineage);
  // Consumes the lineage list and adds the questions behind it, so y.md and z.md stay ahead of
  // a.md; the moved-from list is not used again.
  const auto decisions = sync::append_identity_decisions(std::move(*lineage),
                                                         sync::unruled_identity_questions(db_, vault_).value());
  EXPECT_EQ(decisions, (std::vector<DecisionEntry>{{"y.md", DecisionKind::Lineage},
                                                   {"z.md", DecisionKind::Lineage},
                                                   {"a.md", DecisionKind::Identity},
                                                   {"b.md", DecisionKind::Identity}}));
  EXPECT_EQ(sync::decision_json(decisions[0]).dump(), R"({"path":"y.md","kind":"lineage"})");
  EXPECT_EQ(sync::decision_json(decisions[2]).dump(), R"({"path":"a.md","kind":"identity"})");
  EXPECT_TRUE(sync::lineage_decisions(holds, "other-vault").value().empty());

  (*holds.held.lock()).poison();
  // Poisoning comes last because each later read through these holds would fail too. The error
  // must reach the caller and not turn into an empty list.
  auto poisoned = sync::lineage_decisions(holds, vault_);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sync error: sync-state lock poisoned");
}

TEST_F(StatusQueriesTest, TheStoreCopyHoldsTheSameRowsWhetherOrNotTheStoreWasOpen) {
  const auto target = root_.path() / "copy";
  std::filesystem::create_directories(target);
  // Copying a vault that has no store must fail without side effects: neither an empty store in
  // the vault's folder nor a target file may appear.
  auto never = sync::vacuum_into(db_, "never-synced", target / "never.db");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(AppError::Variant::ExportStoreUnopenable)) << never.error().message();
  EXPECT_NE(never.error().message().find("sync history"), std::string::npos) << never.error().message();
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "never-synced" / "sync.db"));
  EXPECT_FALSE(std::filesystem::exists(target / "never.db"));

  name("a.md", page_id(1));
  frames(page_id(1), kActor, 3);
  ASSERT_TRUE(sync::vacuum_into(db_, vault_, target / "open.db"));
  // Closing first makes the second copy start from a store that is not open. The copy opens it
  // again, and the connection is still held afterwards.
  ASSERT_TRUE(db_.close_vault_connection(vault_));
  EXPECT_FALSE(db_.holds_connection(vault_));
  ASSERT_TRUE(sync::vacuum_into(db_, vault_, target / "closed.db"));
  EXPECT_TRUE(db_.holds_connection(vault_));
  for (const char* copy : {"open.db", "closed.db"}) {
    auto conn = open_raw(target / copy);
    // Checks the copy's integrity as well as its rows, since a damaged file could still answer
    // simple queries.
    EXPECT_EQ(quick_check(conn), "ok") << copy;
    EXPECT_EQ(count_rows(conn, "sync_frames"), 3) << copy;
    EXPECT_EQ(scalar(conn, "SELECT path FROM page_registry"), "a.md") << copy;
  }
}

TEST_F(StatusQueriesTest, AHeldStoreStaysClosedUntilTheHoldIsReleased) {
  name("a.md", page_id(1));
  ASSERT_TRUE(db_.holds_connection(vault_));
  {
    // Taking a hold closes the connection that was open. Holds add up: with two of them, the store
    // can be opened again only once both are gone.
    auto hold = db_.hold_vault_store(vault_);
    auto nested = db_.hold_vault_store(vault_);
    EXPECT_FALSE(db_.holds_connection(vault_));
    auto refused = sync::path_for_page(db_, vault_, page_id(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "io error: the vault's sync store is held closed while its folder moves");
    EXPECT_FALSE(sync::read_sync_vault_id(db_, vault_));
    // The two refused reads must not have reopened the store behind the hold.
    EXPECT_FALSE(db_.holds_connection(vault_));
    nested.reset();
    // One hold is released, but the outer one still refuses reads until the end of the block.
    EXPECT_FALSE(sync::path_for_page(db_, vault_, page_id(1)));
  }
  // A vault without a store that was held opens nothing either.
  {
    auto hold = db_.hold_vault_store("other");
    EXPECT_FALSE(sync::path_for_page(db_, "other", page_id(1)));
  }
  // Looked at after the release, so it covers the hold, the refused read and the release: none of
  // them may create a store file.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "other" / "sync.db"));
  // Nothing reopens the store explicitly; the first read after the last release does so, and the
  // path stored before the hold is still there.
  EXPECT_EQ(sync::path_for_page(db_, vault_, page_id(1)).value(), "a.md");
  EXPECT_TRUE(db_.holds_connection(vault_));
}

}  // namespace
}  // namespace tovel::sync_testing
