// Settling the decision a page's first download left when the relay's page and this device's file
// differed: adopting the relay's page (the local text merged on top and written back), superseding
// it with the local file (a new page, the old one purged), the errors that leave the decision
// standing, and both over every pending decision of the vault.
#include <gtest/gtest.h>

#include <thread>

#include "features/sync/adoption/adoption.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/drive/late_effects/purges.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "support/log_capture.hpp"
#include "../drive/run/ingest_rig.hpp"

namespace tovel::sync::ingest_test {
namespace {

constexpr std::string_view kPath = "notes/x.md";
constexpr std::string_view kRelayText = "# Plan\n\n- milk\n";
constexpr std::string_view kLocalText = "# Plan\n\n- bread\n";

// The relay's 423 to the verb's first exchange: the vault refuses this device's writes.
json::Value answer_fault() {
  return {{"method", "POST"}, {"path", "/vaults/*"}, {"status", 423}, {"body", ""}};
}

// This device (B) with its account store and unlocked keys; the other device (A) already put the
// page on the relay.
struct Adoption : ::testing::Test {
  testing::TempDir account_dir{"tovel-adoption-account"};
  // Members are initialised in the order they are declared: the folder, then the store in it, then
  // the actor id the store mints, which device B is built with.
  std::shared_ptr<AccountStore> store =
      AccountStore::open(account_dir.path(), std::make_shared<ExhaustionState>(), nullptr);
  std::uint64_t actor = *store->device_actor_id();
  testing::TempDir relay_dir{"tovel-adoption-relay"};
  test_relay::TestRelay relay{relay_dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  Device b{actor};
  std::unique_ptr<Peer> a;
  UnlockedKeys keys;
  sync_protocol::OsRandomBytes random;
  PageId page{};

  void SetUp() override {
    b.sit_at(relay, account);
    // A shares B's clock, so it can be made only once B exists and sits at the relay.
    a = std::make_unique<Peer>(relay, account, b.clock);
    ASSERT_TRUE(keys.insert_generation_key(synced_vault(), generation_key()));
    // The id comes from B, and A pushes under the same one, so both devices mean the same page.
    page = b.page_for(kPath);
  }
  // Built anew for each call, so a case may alter its own copy, as the one with a foreign vault id
  // does.
  PageVerbInput input() {
    return PageVerbInput{std::string(kLocal), b.folder, b.seat->shared, *store,  b.sync, b.state,
                         keys,                b.notes.write_lock, *b.exhaustion, random, b.clock};
  }
  // B's first download met a differing file: the decision the projection records.
  void meet_differing_file(std::optional<std::string_view> relay_text = kRelayText) {
    // With no relay text A still pushes to the page but leaves no snapshot, which is the state
    // that adoption has to refuse.
    a->push(page, {}, relay_text ? std::optional<std::string>(*relay_text) : std::nullopt);
    b.put(kPath, kLocalText);
    ASSERT_TRUE(b.ingest(kPath));
    // The decision is written by hand, so these tests do not need a whole download round to reach
    // the starting point.
    ASSERT_TRUE(b.state.record_page_decision(kLocal, std::string(kPath), page));
  }
  std::map<std::string, PageId> decisions() { return b.state.pending_page_decisions(kLocal).value(); }
  std::size_t relay_requests() { return relay.log().size(); }
};

// Each case fails on something this device can tell by itself. No file was ever put at the path,
// which is what the two deleted-file cases rely on.
TEST_F(Adoption, ErrorsLeaveTheDecisionStanding) {
  struct Case {
    const char* name;
    std::function<Result<void>(Adoption&)> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no page at the path", [](Adoption& t) { return adopt_page(t.input(), "notes/y.md"); },
       "sync error: no page registered for notes/y.md"},
      {"adopting a deleted file", [](Adoption& t) { return adopt_page(t.input(), kPath); },
       "sync error: cannot adopt notes/x.md: no local file to merge"},
      {"superseding a deleted file", [](Adoption& t) { return supersede_page(t.input(), kPath); },
       "sync error: cannot supersede notes/x.md: no local file"},
      {"a vault without sync",
       [](Adoption& t) {
         auto in = t.input();
         in.local_id = "fedcba9876543210";
         return adopt_page(in, kPath);
       },
       "sync error: vault is not enabled for sync"},
      {"a locked vault",
       [](Adoption& t) {
         // This empties the fixture's own keys, which any later case would find gone, so the
         // locked vault comes last.
         EXPECT_TRUE(t.keys.clear());
         return supersede_page(t.input(), kPath);
       },
       "sync error: vault is locked; unlock it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(b.state.record_page_decision(kLocal, std::string(kPath), page));
    const auto before = relay_requests();
    auto out = c.run(*this);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(decisions().count(std::string(kPath)), 1u);
    EXPECT_EQ(relay_requests(), before) << "the relay was not asked";
  }
}

TEST_F(Adoption, AdoptingMergesTheLocalTextOnTopOfTheRelaysPage) {
  meet_differing_file();
  ASSERT_EQ(b.read(kPath), kLocalText) << "the download wrote nothing over the file";
  auto out = adopt_page(input(), kPath);
  ASSERT_TRUE(out) << out.error().message();
  // The local text is merged over the relay's, so "- bread" takes the place of "- milk" and the
  // file reads as it did before.
  EXPECT_EQ(b.read(kPath), kLocalText);
  EXPECT_TRUE(decisions().empty());
  std::size_t own = 0;
  // A's frames for the page are listed too, so only those under this device's actor count as the
  // local edit.
  for (const auto& f : b.frames(page)) own += f.actor == actor ? 1 : 0;
  EXPECT_GT(own, 0u) << "the local edit went up as this device's frames";
  EXPECT_EQ(b.seed_text(page), kRelayText) << "the baseline is the relay's snapshot";
  EXPECT_TRUE(b.resident(page)) << "the page's state went back to the sync state";
  EXPECT_EQ(transient_buffer_bytes().load(), 0u) << "the snapshot's bytes were released";
}

// The file changes while the verb talks to the relay: the merge is written only over the text the
// verb read, so the user's newer edit stays.
TEST_F(Adoption, AnEditMadeDuringAdoptionIsNotOverwritten) {
  meet_differing_file();
  // The hold stops the verb at its first POST, after it has read the file. The verb blocks there,
  // hence the second thread.
  const auto hold = relay.hold("POST", "/vaults/*");
  Result<void> result;
  std::thread verb([&] { result = adopt_page(input(), kPath); });
  // An expectation and not an assertion: returning early would destroy a thread that has not been
  // joined, which ends the whole program.
  EXPECT_EQ(relay.wait_held(hold), "held");
  b.put(kPath, "# Plan\n\n- eggs\n");
  relay.release(hold);
  // The other thread writes result, so nothing may look at the outcome before the join.
  verb.join();
  EXPECT_EQ(b.read(kPath), "# Plan\n\n- eggs\n");
}

TEST_F(Adoption, AdoptingWithoutASnapshotOnTheRelayIsRefused) {
  meet_differing_file(std::nullopt);
  auto out = adopt_page(input(), kPath);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sync error: cannot adopt notes/x.md: the relay holds no lineage for this page");
  EXPECT_EQ(decisions().count(std::string(kPath)), 1u);
  EXPECT_EQ(b.read(kPath), kLocalText);
}

TEST_F(Adoption, AWriteRefusalRaisesTheMark) {
  meet_differing_file();
  // Added after A's push, so that the refusal is left for the verb's own POST.
  relay.add_fault(answer_fault());
  auto out = adopt_page(input(), kPath);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(AppError::Variant::WriteRefused)) << out.error().message();
  auto entry = b.state.read_vault(kLocal).value();
  ASSERT_TRUE(entry);
  // The refusal is also kept in the vault's stored state, where it can be seen after the verb has
  // returned its error.
  EXPECT_TRUE(entry->write_refused);
  EXPECT_EQ(decisions().count(std::string(kPath)), 1u);
}

TEST_F(Adoption, SupersedingMakesTheFileANewPageAndPurgesTheOld) {
  meet_differing_file();
  auto out = supersede_page(input(), kPath);
  ASSERT_TRUE(out) << out.error().message();
  auto now = page_id_for_path(b.sync, kLocal, kPath).value();
  ASSERT_TRUE(now);
  EXPECT_NE(*now, page);
  EXPECT_EQ(b.read(kPath), kLocalText);
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(b.frames(page).empty());
  // Neither the adoption row nor the purge marker may outlive a finished supersede; a marker left
  // behind would make a later round purge again.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_adoptions"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_pending_purges"), 0);
  bool purged = false;
  // The log is searched for a DELETE on the old page's hex id, which shows that the relay was
  // really asked and not merely that local rows are gone.
  for (const auto& e : relay.log()) purged = purged || (e.method == "DELETE" && e.target.ends_with("/pages/" + sync_protocol::encode_hex16(page)));
  EXPECT_TRUE(purged);
  EXPECT_EQ(b.state.round_stage(kLocal).value(), 4u) << "a running round stops at its next boundary";
}

// The purge marker is stored before the relay is asked: a purge the relay refuses leaves it for a
// later round's late effects, and the decision stands.
TEST_F(Adoption, ARefusedPurgeLeavesItsMarkerForALaterRound) {
  meet_differing_file();
  // The fault matches DELETE alone, so the requests before the purge go through and the verb fails
  // at its last exchange with the relay.
  relay.add_fault(json::Value{{"method", "DELETE"}, {"path", "/vaults/*"}, {"status", 400}, {"body", ""}});
  auto out = supersede_page(input(), kPath);
  ASSERT_FALSE(out);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_pending_purges"), 1);
  EXPECT_EQ(decisions().count(std::string(kPath)), 1u);
  EXPECT_EQ(b.read(kPath), kLocalText);

  // A later round's late-effects pass replays the purge.
  auto registry = restore_registry_frames(b.sync, kLocal, synced_vault(), b.folder, actor, generation_key().view());
  ASSERT_TRUE(registry) << registry.error().message();
  auto client = lock_relay_client(b.seat->shared);
  ASSERT_TRUE(client);
  RoundClock meter(b.clock);
  // The key and the capability are named locals because views of them go into the context and the
  // scope; a temporary would be gone before the replay reads it.
  const Key32 key = generation_key();
  const Key32 capability = sync_protocol::derive_write_capability(key);
  RelayVaultContext context(**client, meter, capability.view(), std::nullopt);
  ResidentPages pages;
  const PageMap no_pages;
  std::vector<PageFailure> failures;
  LateEffectsScope scope{b.sync, b.state, std::string(kLocal), synced_vault(), actor, key.view(), *registry, pages,
                         no_pages, failures, context, meter, random};
  LateEffects effects;
  ASSERT_TRUE(replay_pending_purges(scope, registry_cursor(b.sync, kLocal).value(), effects));
  // Once the relay has accepted the purge the marker goes, so the next pass has nothing to repeat.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_pending_purges"), 0);
  EXPECT_TRUE(b.frames(page).empty());
}

// The summary keeps the relay trace id of the last failure, or none when the last had none.
TEST_F(Adoption, TheBulkSummaryKeepsTheLastFailuresTraceId) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  meet_differing_file();
  // The order matters, because failed decisions stay for the next pass. Pages are tried by path:
  // first a.md fails locally and x.md last, with the relay's trace. Then z.md is added and fails
  // last without asking the relay, so no trace may be kept.
  for (const bool traced_last : {true, false}) {
    SCOPED_TRACE(traced_last);
    relay.add_fault(json::Value{{"method", "POST"},
                                {"path", "/vaults/*"},
                                {"status", 400},
                                {"body", ""},
                                {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
    ASSERT_TRUE(b.state.record_page_decision(kLocal, "notes/a.md", page));
    if (!traced_last) {
      ASSERT_TRUE(b.state.record_page_decision(kLocal, "notes/z.md", page));
    }
    auto out = adopt_all_pages(input());
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(traced_last ? "2 of 2 notes failed to adopt" : "3 of 3 notes failed to adopt"),
              std::string::npos)
        << out.error().message();
    const std::string* kept = out.error().trace_id();
    EXPECT_EQ(kept != nullptr, traced_last);
    if (kept) {
      EXPECT_EQ(*kept, trace);
    }
  }
}

TEST_F(Adoption, BulkVerbsGoOnPastFailuresAndSumThemUp) {
  // Nothing pending: nothing sent.
  const auto before = relay_requests();
  ASSERT_TRUE(adopt_all_pages(input()));
  ASSERT_TRUE(supersede_all_pages(input()));
  EXPECT_EQ(relay_requests(), before);

  // Neither path has a registered page, so both fail before the relay is asked, and the second
  // failure shows that the first did not stop the run.
  ASSERT_TRUE(b.state.record_page_decision(kLocal, "notes/a.md", page));
  ASSERT_TRUE(b.state.record_page_decision(kLocal, "notes/b.md", page));
  testing::LogCapture log;
  auto out = adopt_all_pages(input());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "sync error: 2 of 2 notes failed to adopt; their decisions still stand (last: notes/b.md: no page "
            "registered for notes/b.md)");
  EXPECT_EQ(log.count("bulk resolution failed for a page; its decision stands"), 2u);
  EXPECT_EQ(decisions().size(), 2u);
  // The failed adoption left both decisions in place, so superseding finds the same two and
  // reports them again.
  auto superseded = supersede_all_pages(input());
  ASSERT_FALSE(superseded);
  EXPECT_NE(superseded.error().message().find("2 of 2 notes failed to supersede"), std::string::npos);
}

}  // namespace
}  // namespace tovel::sync::ingest_test
