// The late-effects pass on real stores against the loopback relay: an empty set touches nothing;
// refused entries are retried only while fewer keep losing; notes and superseded deletes are
// reported; journaled frames reach the relay through the round's batch push, and registry news the
// relay serves meanwhile joins the set; a pass that starts with its budget spent still runs one
// turn and reports what it left.
#include "features/sync/drive/late_effects/pass.hpp"

#include <gtest/gtest.h>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../batch_round/relay_device.hpp"
#include "../blobs/relay_hex.hpp"
#include "../registry/registry_rig.hpp"

namespace tovel::sync {
namespace {

using sync_testing::kVault;
using sync_testing::page_of;
using sync_testing::reg_of;
using sync_testing::Rig;
using test_relay::TestRelay;

constexpr std::uint64_t kOwn = sync_testing::kOwnActor;
constexpr std::uint64_t kPeer = sync_testing::kPeer;
constexpr std::uint8_t kP = 1, kQ = 2, kR = 3, kS = 4;
const RegisterClock kEarly{50, 0}, kMid{100, 0}, kLate{200, 0};

std::size_t sync_posts(TestRelay& relay) {
  std::size_t n = 0;
  for (const auto& e : relay.log()) n += e.method == "POST" && e.target == "/sync" ? 1 : 0;
  return n;
}

// The relay's registry frames of one actor, by seq.
std::vector<std::uint64_t> relay_registry_seqs(TestRelay& relay, const VaultId& vault, std::uint64_t actor) {
  const std::string registry_hex(32, '0');
  const std::string vault_hex = sync_testing::hex_text(vault);
  std::vector<std::uint64_t> seqs;
  const json::Value held = relay.control("GET", "/control/sync-pages?vault=" + vault_hex);
  for (const auto& page : held["pages"]) {
    if (page["page"] != registry_hex) continue;
    for (const auto& f : page["frames"]) {
      if (f["actor"] == actor) seqs.push_back(f["seq"].get<std::uint64_t>());
    }
  }
  return seqs;
}

// Device A's side of the pass: its store, registry state and relay session, with a round clock of
// its own so that the pass's budget can be spent without the relay session refusing to send.
class LatePass : public ::testing::Test {
 protected:
  LatePass()
      : account(relay.create_account("a@example.com").id), device(relay, account, kOwn, relay_clock) {}

  void SetUp() override { state = std::make_unique<RegistryState>(a.restore()); }

  LateEffectsScope scope() {
    return LateEffectsScope{a.db,      shared, std::string(kVault), a.vault_id, kOwn,           a.key(),
                            *state,    pages,  page_map,            failures,   device.context, round,
                            a.random};
  }
  Result<void> drain(bool log_superseded) {
    LateEffectsScope s = scope();
    return drain_late_effects(s, accumulator, log_superseded);
  }
  void apply(const PageRegister& entry) {
    auto r = apply_registry_entry(*state, a.db, kVault, a.key(), entry, accumulator, a.random);
    ASSERT_TRUE(r) << r.error().message();
  }

  testing::TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account;
  FakeClock relay_clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice device;
  FakeClock pass_clock;
  RoundClock round{pass_clock};
  Rig a;
  std::unique_ptr<RegistryState> state;
  SyncState shared;
  ResidentPages pages;
  PageMap page_map;
  std::vector<PageFailure> failures;
  LateEffects accumulator;
};

TEST_F(LatePass, AnEmptySetReturnsAtOnceAndTouchesNothing) {
  testing::LogCapture log;
  pass_clock.advance(std::chrono::seconds(500));  // even with the budget spent
  ASSERT_TRUE(drain(true));
  EXPECT_TRUE(relay.log().empty());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.count("late-effects"), 0u);
  auto notices = shared.notices(kVault);
  ASSERT_TRUE(notices);
  EXPECT_TRUE(notices->empty());
}

TEST_F(LatePass, RefusedEntriesAreRetriedOnlyWhileFewerKeepLosing) {
  // P's local register is newer than the entry that would move it: that entry keeps losing. The
  // entry for Q lost once but its path is free now: the first retry writes it, the second retry
  // finds the one left still losing and ends the retries.
  a.put_local(reg_of("old.md", kP, kLate, kOwn));
  SetUp();
  const PageRegister loser = reg_of("new.md", kP, kMid, kPeer);
  const PageRegister winner = reg_of("q.md", kQ, kMid, kPeer);
  accumulator.refused = {loser, winner};
  ASSERT_TRUE(drain(true));
  EXPECT_TRUE(late_effects_is_empty(accumulator));
  EXPECT_EQ(a.register_at("q.md"), winner);
  EXPECT_EQ(a.path_of(kP), "old.md");
  EXPECT_FALSE(a.register_at("new.md"));
  EXPECT_TRUE(failures.empty());  // a refusal that is dropped is not a failure

  // Two entries that both still lose after one retry end the retries at once.
  a.put_local(reg_of("keep.md", kR, kLate, kOwn));
  SetUp();
  accumulator.refused = {loser, reg_of("other.md", kR, kMid, kPeer)};
  ASSERT_TRUE(drain(true));
  EXPECT_TRUE(late_effects_is_empty(accumulator));
  EXPECT_EQ(a.path_of(kR), "keep.md");
  EXPECT_TRUE(relay.log().empty());
}

TEST_F(LatePass, NotesAreRegistryFailuresAndSupersededDeletesAreNoticesExceptOnAFirstSync) {
  struct Case {
    const char* name;
    bool log_superseded;
    std::size_t notices;
  };
  for (const Case& c : {Case{"a later sync", true, 2}, Case{"a first sync", false, 0}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    SyncState fresh;
    std::vector<PageFailure> reported;
    LateEffects set;
    set.notes = {"the note path \"/abs.md\" was refused (it leaves the vault)", "second note"};
    set.superseded_deletes = {"a.md", "b/c.md"};
    ASSERT_TRUE(report_late_effect_notes(fresh, kVault, set, c.log_superseded, reported));
    EXPECT_EQ(reported, (std::vector<PageFailure>{{"(registry)", set.notes[0], std::nullopt, false},
                                                  {"(registry)", "second note", std::nullopt, false}}));
    auto notices = fresh.notices(kVault);
    ASSERT_TRUE(notices);
    if (c.log_superseded) {
      EXPECT_EQ(*notices, (std::vector<SyncNotice>{{"a.md", 1}, {"b/c.md", 1}}));
    } else {
      EXPECT_TRUE(notices->empty());
    }
    const auto lines = log.matching("a local delete was superseded by a peer's live register");
    EXPECT_EQ(lines.size(), c.notices);
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("path=a.md"), std::string::npos) << lines[0];
    }
  }

  // Through the pass: a real superseded delete (a peer's live register beats this device's
  // tombstone) and a note land once each.
  a.put_local(reg_of("gone.md", kP, kMid, kOwn, true));
  SetUp();
  apply(reg_of("gone.md", kP, kLate, kPeer));
  ASSERT_EQ(accumulator.superseded_deletes, std::vector<std::string>{"gone.md"});
  accumulator.notes.push_back("a refused entry");
  ASSERT_TRUE(drain(true));
  auto notices = shared.notices(kVault);
  ASSERT_TRUE(notices);
  EXPECT_EQ(*notices, (std::vector<SyncNotice>{{"gone.md", 1}}));
  EXPECT_EQ(failures, (std::vector<PageFailure>{{"(registry)", "a refused entry", std::nullopt, false}}));
}

// A peer's registry frame for a.md on the relay, pushed by device B through the round's batch push.
void peer_pushes(TestRelay& relay, std::int64_t account, const PageRegister& reg) {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice b_device(relay, account, kPeer, clock);
  Rig b;
  auto b_state = restore_registry_frames(b.db, kVault, b.vault_id, b.vault.path(), kPeer, b.key());
  ASSERT_TRUE(b_state) << b_state.error().message();
  const Bytes bytes = sync_protocol::encode_page_register(reg);
  auto stored = b.db.write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto w = upsert_register_row(conn, reg.path, bytes); !w) return w;
    return upsert_registry_row(conn, reg.path, reg.page);
  });
  ASSERT_TRUE(stored) << stored.error().message();
  LateEffects effects;
  BatchRegistryPusher pusher(page_batch_registry_push(b_device.context, b.db, kVault, b.vault_id,
                                                      PushRegistry{*b_state, b.key(), b.random}, effects),
                             0);
  std::deque<std::uint64_t> journal;
  auto pushed = journaled_registry_frames(pusher, b.db, kVault, kPeer, b.key(), journal, *b_state, b.random);
  ASSERT_TRUE(pushed) << pushed.error().message();
}

TEST_F(LatePass, JournaledFramesAreShippedAndServedNewsJoinsTheSetUntilTheBudgetEndsThePass) {
  struct Case {
    const char* name;
    bool budget_spent;
  };
  for (const Case& c : {Case{"within the budget", false}, Case{"budget spent before the pass", true}}) {
    SCOPED_TRACE(c.name);
    TestRelay fresh_relay{dir.path() / (std::string(c.budget_spent ? "spent" : "within") + ".db")};
    const std::int64_t acct = fresh_relay.create_account("b@example.com").id;
    sync_testing::RelayDevice a_device(fresh_relay, acct, kOwn, relay_clock);
    Rig rig;
    // On A: b.md is held by a page that never synced, so a peer's entry for b.md moves it to a
    // copy and journals that frame; a.md is held by a page with synced content.
    rig.put_local(reg_of("b.md", kR, kEarly, kPeer));
    rig.put_local(reg_of("a.md", kQ, kEarly, kPeer));
    rig.put_mapping(kQ, "synced\n");
    RegistryState a_state = rig.restore();
    LateEffects set;
    auto applied = apply_registry_entry(a_state, rig.db, kVault, rig.key(), reg_of("b.md", kS, kMid, kPeer), set,
                                        rig.random);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(set.journaled.size(), 1u);
    // Meanwhile B registered a page at a.md: A's push is withheld for that news, which displaces
    // A's occupant.
    peer_pushes(fresh_relay, acct, reg_of("a.md", kP, kMid, kPeer));

    FakeClock clock;
    RoundClock budget{clock};
    if (c.budget_spent) clock.advance(std::chrono::seconds(121));
    SyncState shared_state;
    ResidentPages resident;
    std::vector<PageFailure> reported;
    testing::LogCapture log;
    LateEffectsScope s{rig.db,   shared_state, std::string(kVault), rig.vault_id,     kOwn,   rig.key(),
                       a_state,  resident,     page_map,            reported,         a_device.context,
                       budget,   rig.random};
    ASSERT_TRUE(drain_late_effects(s, set, true));

    // The journaled frame went out first; the journal's backstop shipped the registers that had
    // no frame yet (the two held before) after it.
    EXPECT_EQ(relay_registry_seqs(fresh_relay, rig.vault_id, kOwn), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_GE(sync_posts(fresh_relay), 2u);  // the withheld push and its re-send
    const std::string message =
        "the late-effects pass ended on the round's elapsed budget with 0 moves, 1 displacements, 0 refused frames "
        "and 0 journaled frames still to apply";
    if (c.budget_spent) {
      ASSERT_EQ(set.displacements.size(), 1u);
      EXPECT_EQ(set.displacements[0].occupant, page_of(kQ));
      EXPECT_EQ(set.displacements[0].winner, reg_of("a.md", kP, kMid, kPeer));
      EXPECT_EQ(reported, (std::vector<PageFailure>{{"(registry)", message, std::nullopt, false}}));
      const auto lines = log.matching(message);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("local_id=vault-r"), std::string::npos) << lines[0];
    } else {
      // The next turn takes the displacement; nothing is left and nothing is reported.
      EXPECT_TRUE(late_effects_is_empty(set));
      EXPECT_TRUE(reported.empty());
      EXPECT_EQ(log.count("elapsed budget"), 0u);
    }
  }
}

TEST(LateEffectsPolicy, AnItemFailureEndsThePassOnlyWhenItIsRoundScoped) {
  const PhaseSentences sentences{"phase aborted", "phase item skipped", "path"};
  struct Case {
    const char* name;
    AppError error;
    bool ends;
  };
  const Case cases[] = {
      {"round-scoped", AppError::sync("sync-state lock poisoned"), true},
      {"one item's", AppError::sync("could not rename the note"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::vector<PageFailure> failures;
    auto r = phase_item_failed(sentences, "n.md", "n.md", c.error, failures);
    EXPECT_EQ(!r, c.ends);
    EXPECT_EQ(log.count(c.ends ? "phase aborted" : "phase item skipped"), 1u);
    EXPECT_EQ(log.count(c.ends ? "phase item skipped" : "phase aborted"), 0u);
    EXPECT_EQ(log.count("path=n.md"), 1u);
    if (c.ends) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], build_page_failure("n.md", c.error));
    }
  }
}

TEST(LateEffectsPolicy, AnEndingRoundsDrainIsLoggedOnlyWhenItFailed) {
  testing::LogCapture log;
  log_ending_drain_failure(Result<void>{});
  EXPECT_TRUE(log.lines().empty());
  log_ending_drain_failure(std::unexpected(AppError::sync("relay went away")));
  const auto lines = log.matching("the late-effects drain failed on an ending round");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("relay went away"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tovel::sync
