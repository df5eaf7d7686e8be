// The in-memory sync state: the vault entry's error, refusal and flag rules, forgetting a vault's
// working data, the session reset, the lineage-decision view, the round-side parts (republished
// identities, uploaded snapshots, page decisions, history retry, heartbeat records) and per-part
// lock poisoning.
#include "features/sync/state/sync_state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovel::sync {
namespace {

// Equal fill bytes give equal ids, so page_of(1) names the same page wherever a test uses it, also
// under two different vaults.
PageId page_of(std::uint8_t b) {
  PageId out{};
  out.fill(b);
  return out;
}

// The value of an accessor that must answer.
template <class T>
T ok(Result<T> r) {
  // EXPECT is used because an ASSERT cannot return from a function that has a value to give. After
  // a failure the caller goes on with a default T, and the test still counts as failed.
  EXPECT_TRUE(r) << r.error().message();
  return r ? *std::move(r) : T{};
}

// The read has two layers: the Result fails when the entries part is poisoned, and the optional
// inside it is empty when the vault has no entry. Both fail the test here. The entry is handed
// back as a copy, so a test has to call this again after each change it wants to see.
VaultSyncEntry entry(SyncState& s, std::string_view vault) {
  auto e = s.read_vault(vault);
  EXPECT_TRUE(e && *e);
  return e && *e ? **e : VaultSyncEntry{};
}

// A rejoin or a recovery raises the flag for the round that follows; that round's end, clean or with
// failed pages, takes it down, so the status stops reading "recovering".
TEST(SyncState, TheEndOfARoundClearsTheLineageAdoptedFlag) {
  // The two ends are a clean round (no failures) and one with a single failed page. The same
  // checks run for both, so the flag must come down and the sync time must move to 7 even when a
  // page failed.
  const std::optional<SyncState::RoundEndFailures> ends[] = {
      std::nullopt, SyncState::RoundEndFailures{"a.md: bad name", late_effect_error("a.md"), std::nullopt, 1u}};
  for (const auto& failures : ends) {
    SCOPED_TRACE(failures ? "with failed pages" : "clean");
    // The state is new for each end, so a flag cleared by the first case cannot make the second
    // one pass.
    SyncState s;
    ASSERT_TRUE(s.mark_lineage_adopted("v"));
    ASSERT_TRUE(entry(s, "v").lineage_adopted);
    ASSERT_TRUE(s.record_round_end("v", 7, failures));
    EXPECT_FALSE(entry(s, "v").lineage_adopted);
    EXPECT_EQ(entry(s, "v").last_sync_ms, 7u);
  }
}

TEST(SyncState, ErrorsAndRefusalsClearTheRoundOutcomeButKeepOtherMarks) {
  SyncState s;
  // The refusal comes first because a refusal itself clears lineage_adopted and progress. Raised
  // before it, those two would be gone already and the checks below would say nothing about
  // record_vault_error.
  ASSERT_TRUE(s.mark_vault_refusal("v", RefusalKind::RootMismatch));
  ASSERT_TRUE(s.mark_lineage_adopted("v"));
  ASSERT_TRUE(s.set_vault_progress("v", {2, 5}));
  ASSERT_TRUE(s.record_internal_failure("v", "boom"));
  // A recorded error ends the round's outcome: the adopted flag, the progress and the earlier
  // internal failure all go, and its own message and trace id take their place. The root_mismatch
  // mark stays, as an error does not settle a refusal.
  ASSERT_TRUE(s.record_vault_error("v", "offline", RoundFailed{AppError::sync("offline")}, "trace-1"));
  VaultSyncEntry e = entry(s, "v");
  EXPECT_TRUE(e.root_mismatch);
  EXPECT_FALSE(e.lineage_adopted);
  EXPECT_EQ(e.progress, std::nullopt);
  EXPECT_EQ(e.internal_failure, std::nullopt);
  EXPECT_EQ(e.last_error_message, "offline");
  EXPECT_EQ(e.last_error_trace_id, "trace-1");

  // The second refusal adds its mark beside the first and wipes the error just recorded, message,
  // trace id and spec together, so the status does not show "offline" next to a refusal that came
  // later.
  ASSERT_TRUE(s.mark_vault_refusal("v", RefusalKind::LineageReplaced));
  e = entry(s, "v");
  EXPECT_TRUE(e.root_mismatch);
  EXPECT_TRUE(e.lineage_replaced);
  EXPECT_EQ(e.last_error_message, std::nullopt);
  EXPECT_EQ(e.last_error_trace_id, std::nullopt);
  EXPECT_FALSE(e.last_error_spec.has_value());

  // The ASSERT looks at whether the call worked, and the dereferenced value says whether the error
  // was a write refusal. An unrelated sync error therefore gives success with false and leaves the
  // flag alone.
  auto flagged = s.flag_write_refused("v", AppError::sync("other"));
  ASSERT_TRUE(flagged);
  EXPECT_FALSE(*flagged);
  EXPECT_FALSE(entry(s, "v").write_refused);
  // The refusal is wrapped in a trace here, and it still has to be recognised. A check that
  // compared just the outer error would answer false.
  flagged = s.flag_write_refused("v", AppError::traced("t", AppError::write_refused()));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(*flagged);
  EXPECT_TRUE(entry(s, "v").write_refused);
}

TEST(SyncState, RootLostAnswersItsPreviousValueAndVaultFlagsClearTogether) {
  SyncState s;
  EXPECT_EQ(s.read_vault("fresh").value_or(std::nullopt).has_value(), false);
  // Setting the flag on an unknown vault creates its entry. The answer is the value before the
  // call, false the first time and true the second, which lets a caller tell a change from a
  // repeat.
  auto was = s.set_root_lost("fresh", true);
  ASSERT_TRUE(was);
  EXPECT_FALSE(*was);
  EXPECT_TRUE(entry(s, "fresh").root_lost);
  was = s.set_root_lost("fresh", true);
  ASSERT_TRUE(was);
  EXPECT_TRUE(*was);

  // Every kind is raised on the same vault, and the marks add up, since one refusal does not take
  // down another's mark. Together with root_lost and the rejoin outcome this gives
  // clear_vault_flags something to clear in each field checked below.
  for (auto kind : {RefusalKind::RootMismatch, RefusalKind::LineageReplaced, RefusalKind::WriteRefused,
                    RefusalKind::RelayLost}) {
    ASSERT_TRUE(s.mark_vault_refusal("fresh", kind));
  }
  ASSERT_TRUE(s.mark_vault("fresh", RejoinOutcome::NeedsAction));
  ASSERT_TRUE(s.set_password_changed_elsewhere("fresh", true));
  ASSERT_TRUE(s.clear_vault_flags("fresh"));
  const VaultSyncEntry e = entry(s, "fresh");
  EXPECT_FALSE(e.write_refused || e.lineage_replaced || e.root_mismatch || e.relay_lost || e.root_lost);
  EXPECT_EQ(e.rejoin_outcome, std::nullopt);
  EXPECT_TRUE(e.password_changed_elsewhere);  // not one of the vault's round flags
}

TEST(SyncState, ForgettingAVaultDropsOnlyItsWorkingData) {
  SyncState s;
  ASSERT_TRUE(s.set_round_started("v", 100));
  // The refusal has to precede the error: the other way round it would clear the "offline" message
  // that is expected to outlive the forget.
  ASSERT_TRUE(s.mark_vault_refusal("v", RefusalKind::RelayLost));
  ASSERT_TRUE(s.record_vault_error("v", "offline", RoundFailed{AppError::sync("offline")}, std::nullopt));
  ASSERT_TRUE(s.hold_page_state("v", page_of(1), ResidentPage{std::string("state"), 10, 1}));
  // The same page id is held under "w" as well, so a forget that went by page id alone would drop
  // this one too and fail the check on "w" below.
  ASSERT_TRUE(s.hold_page_state("w", page_of(1), ResidentPage{std::string("other"), 10, 1}));
  for (auto map : {DemandMap::RegistryDigest, DemandMap::RegistryStream, DemandMap::Pages, DemandMap::Totals}) {
    ASSERT_TRUE(s.add_heartbeat_demand(map, {"v", 7}));
  }
  ASSERT_TRUE(s.add_heartbeat_demand(DemandMap::Pages, {"w", 7}));
  ASSERT_TRUE(s.record_vault_after_drains("v"));
  ASSERT_TRUE(s.mark_vault_swept("v"));
  for (std::size_t i = 0; i < SyncState::kRoundCaches; ++i) ASSERT_TRUE(s.put_round_cache(i, "v", 42));
  ASSERT_TRUE(s.set_asset_in_flight("v", "a.png", true));
  ASSERT_TRUE(s.mark_history_more("v"));
  ASSERT_TRUE(s.record_page_decision("v", "a.md", page_of(1)));
  ASSERT_TRUE(s.record_uploaded_snapshot("v", page_of(1)));
  ASSERT_TRUE(s.store_registry_digest("v", RegistryDigestRecord{}));
  ASSERT_TRUE(s.put_frontier_outcome("v", 5));
  ASSERT_TRUE(s.suppress_sibling("v", 7));
  ASSERT_TRUE(s.suppress_sibling("w", 7));
  ASSERT_TRUE(s.add_history_retry_vault("v"));

  // The forget covers several parts at once. Page decisions, snapshots, the digest, the frontier
  // outcome, suppressions, resident pages, heartbeat demand, marks and round caches go. The status
  // entry, asset activity, further-round requests and the history retry record stay.
  ASSERT_TRUE(s.forget_vault("v"));

  EXPECT_EQ(s.pending_page_decisions("v"), (std::map<std::string, PageId>{}));
  EXPECT_EQ(s.uploaded_snapshots("v"), (std::set<PageId>{}));
  EXPECT_EQ(ok(s.registry_digest_for("v")), std::optional<RegistryDigestRecord>{});
  EXPECT_EQ(s.take_frontier_outcome("v").value_or(std::nullopt).has_value(), false);
  EXPECT_EQ(s.suppressed_siblings("v"), (std::set<ActorId>{}));
  // Actor 7 was suppressed in both vaults. Only the pair with "v" is gone, which shows that
  // suppressions belong to a vault and an actor together.
  EXPECT_EQ(s.suppressed_siblings("w"), (std::set<ActorId>{7}));
  // The undecodable-record retry stays once per process, even across a reseed.
  EXPECT_EQ(s.add_history_retry_vault("v"), false);

  // The entry is what the status reads, so the last attempt, the last error and the refusal mark
  // must survive. Dropping the entry would fail inside the helper, which expects one to exist.
  const VaultSyncEntry e = entry(s, "v");
  EXPECT_EQ(e.last_attempt_ms, 100u);
  EXPECT_EQ(e.last_error_message, "offline");
  EXPECT_TRUE(e.relay_lost);
  EXPECT_EQ(s.load_resident_page("v", page_of(1), 2).value_or(std::nullopt).has_value(), false);
  EXPECT_EQ(s.load_resident_page("w", page_of(1), 2).value_or(std::nullopt).has_value(), true);
  // One accessor is checked for each demand map, through pointers to member functions. All four
  // maps were filled for "v" above, so a map the forget skipped would answer true here.
  for (auto demand : {&SyncState::in_heartbeat_demand_a, &SyncState::in_heartbeat_demand_b,
                      &SyncState::in_heartbeat_demand_c, &SyncState::in_heartbeat_demand_d}) {
    EXPECT_EQ((s.*demand)("v"), false);
  }
  EXPECT_EQ(s.in_heartbeat_demand_c("w"), true);
  EXPECT_EQ(s.take_heartbeat_marks("v"), (std::pair{false, false}));
  for (std::size_t i = 0; i < SyncState::kRoundCaches; ++i) {
    EXPECT_EQ(s.take_round_cache(i, "v").value_or(std::nullopt).has_value(), false);
  }
  // These three outlive the forget. request_more_rounds is not called in this test, yet
  // take_more_rounds answers true, and taking that answer does not stop history_catching_up from
  // being true afterwards.
  EXPECT_EQ(s.vault_asset_activity("v"), (std::set<std::string>{"a.png"}));
  EXPECT_EQ(s.take_more_rounds("v"), true);
  EXPECT_EQ(s.history_catching_up("v"), true);
}

TEST(SyncState, RoundMarksAndResidentPagesFollowTheirRules) {
  SyncState s;
  ASSERT_TRUE(s.record_vault_after_drains("v"));
  ASSERT_TRUE(s.mark_vault_swept("v"));
  // Both marks were set, and unmark_vault takes back one of them: the first of the pair reads
  // false while the second still stands. Taking the marks hands over both in one call.
  ASSERT_TRUE(s.unmark_vault("v"));
  EXPECT_EQ(s.take_heartbeat_marks("v"), (std::pair{false, true}));

  ASSERT_TRUE(s.hold_page_state("v", page_of(1), ResidentPage{1, 10, 1}));
  ASSERT_TRUE(s.hold_page_state("w", page_of(3), ResidentPage{3, 10, 3}));
  // Page 3 is held, but under "w". A lookup needs both the vault and the page to match, so the
  // same id under "v" finds nothing and the call still succeeds.
  EXPECT_EQ(s.load_resident_page("v", page_of(3), 5).value_or(std::nullopt).has_value(), false);
  // A hit renews the use stamp: the page was stored with stamp 1, is loaded with 6, and the copy
  // handed back already carries 6.
  auto kept = s.load_resident_page("v", page_of(1), 6);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(std::any_cast<int>((*kept)->state), 1);
  EXPECT_EQ((*kept)->use_stamp, 6u);

  PartialHistoryFetch big;
  // This is one byte over the limit. The put reports success but holds nothing, so a caller cannot
  // take its success as proof that the bytes can be resumed later.
  big.bytes.assign(kMaxResumedFetchBytes + 1, 0);
  std::array<std::uint8_t, 16> blob{};
  ASSERT_TRUE(s.put_partial_fetch("v", blob, big));
  EXPECT_EQ(s.take_partial_fetch("v", blob).value_or(std::nullopt), std::nullopt);
  PartialHistoryFetch small;
  small.bytes = {1, 2};
  small.total_length = 9;
  ASSERT_TRUE(s.put_partial_fetch("v", blob, small));
  // The take moves the fetch out whole, with its bytes and total length, so the second take for
  // the same blob finds nothing and two callers cannot resume the same fetch.
  EXPECT_EQ(s.take_partial_fetch("v", blob).value_or(std::nullopt), small);
  EXPECT_EQ(s.take_partial_fetch("v", blob).value_or(std::nullopt), std::nullopt);
}

TEST(SyncState, TheSessionResetLeavesEntriesWithoutRoundStatusAndEmptiesTheOtherParts) {
  SyncState s;
  s.set_cached_devices({"laptop"});
  ASSERT_TRUE(s.set_round_stage("v", 2));
  ASSERT_TRUE(s.record_written_path("v", "a.md"));
  for (std::size_t i = 0; i < SyncState::kRoundCaches; ++i) ASSERT_TRUE(s.put_round_cache(i, "v", 1));
  // Two vaults are filled because the reset takes no vault name: it must go through every entry,
  // and stopping after the first would leave the second with its old status.
  for (std::string_view vault : {"v", "w"}) {
    ASSERT_TRUE(s.set_round_started(vault, 5));
    ASSERT_TRUE(s.record_vault_error(vault, "offline", PageFailed{"a.md", "gone"}, "t"));
    ASSERT_TRUE(s.set_vault_progress(vault, {1, 2}));
    ASSERT_TRUE(s.mark_vault_refusal(vault, RefusalKind::WriteRefused));
    ASSERT_TRUE(s.set_root_lost(vault, true));
    ASSERT_TRUE(s.mark_reseeded(vault));
    ASSERT_TRUE(s.mark_history_diverged(vault));
    ASSERT_TRUE(s.mark_vault(vault, RejoinOutcome::Waiting));
  }
  // What the heartbeat checks kept of the ending session's device: its last attestation, the
  // siblings it acknowledged and one it holds as suppressed.
  ASSERT_TRUE(s.store_last_attestation(LastAttestation{{}, 1'797'000'000, 41}));
  ASSERT_TRUE(s.store_sibling_acks(SiblingAcks{40, {{7, 1'797'000'000}}}));
  ASSERT_TRUE(s.suppress_sibling("v", 7));

  ASSERT_TRUE(reset_sync_session_state(s));

  EXPECT_EQ(ok(s.last_attestation()), std::optional<LastAttestation>{});
  EXPECT_EQ(ok(s.sibling_acks()), std::optional<SiblingAcks>{});
  EXPECT_EQ(s.suppressed_siblings("v"), std::set<ActorId>{});

  // The device list goes back to absent rather than to an empty list, so "not loaded" stays
  // distinct from "no devices".
  EXPECT_EQ(s.cached_devices(), std::nullopt);
  EXPECT_EQ(s.round_stage("v"), std::uint8_t{0});
  // Paths with nothing recorded come back as an empty set of lists and not as an error, so a
  // caller needs no special case after a reset.
  EXPECT_EQ(s.take_vault_paths("v"), SyncState::VaultPaths{});
  for (std::size_t i = 0; i < SyncState::kRoundCaches; ++i) {
    EXPECT_EQ(s.take_round_cache(i, "v").value_or(std::nullopt).has_value(), false);
  }
  for (std::string_view vault : {"v", "w"}) {
    SCOPED_TRACE(vault);
    // The entry itself survives with its last attempt at 5, and the helper would fail if the reset
    // removed it. What goes is the round status and the flags listed below.
    const VaultSyncEntry e = entry(s, vault);
    EXPECT_EQ(e.last_attempt_ms, 5u);
    EXPECT_EQ(e.last_error_message, std::nullopt);
    EXPECT_EQ(e.last_error_trace_id, std::nullopt);
    EXPECT_FALSE(e.last_error_spec.has_value());
    EXPECT_EQ(e.progress, std::nullopt);
    EXPECT_FALSE(e.write_refused || e.root_lost || e.reseeded || e.history_diverged);
    EXPECT_EQ(e.rejoin_outcome, std::nullopt);
  }
}

TEST(SyncState, ProgressIsStoredBeforeTheHookRunsAndStillReportedWhenPoisoned) {
  SyncState s;
  std::vector<std::pair<RoundProgress, std::optional<RoundProgress>>> seen;  // (reported, stored then)
  // The hook reads the vault back from inside the call and keeps what is stored at that moment,
  // which shows the order of store and report. A change that held a plain, non-recursive lock
  // across the hook would hang here.
  const SyncState::ProgressHook hook = [&](std::string_view vault, RoundProgress p) {
    auto e = s.read_vault(vault);
    seen.emplace_back(p, e && *e ? (*e)->progress : std::nullopt);
  };
  RoundProgress counter{0, 2};
  // Three steps are taken towards a total of 2. The count goes 1, 2 and then stays at 2, so done
  // never passes the total, and the third step is still reported although nothing moved.
  for (int i = 0; i < 3; ++i) s.advance_round_progress("v", counter, hook);
  const std::vector<std::pair<RoundProgress, std::optional<RoundProgress>>> want = {
      {{1, 2}, RoundProgress{1, 2}}, {{2, 2}, RoundProgress{2, 2}}, {{2, 2}, RoundProgress{2, 2}}};
  EXPECT_EQ(seen, want);
  s.poison_part_for_test("entries");
  // With the entries part poisoned the progress cannot be stored, but the hook must still run so
  // that a listener is not left without news. The read inside the hook fails as well, which is why
  // only the reported half of the pair is compared.
  s.report_round_progress("v", {0, 9}, hook);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back().first, (RoundProgress{0, 9}));
}

TEST(SyncState, TheRoundsPathsAreTakenOutPerVault) {
  SyncState s;
  ASSERT_TRUE(s.record_written_path("v", "a.md"));
  ASSERT_TRUE(s.record_removed_path("v", "b.md"));
  ASSERT_TRUE(s.record_moved_path("v", "c.md", "d/c.md"));
  ASSERT_TRUE(s.record_written_path("w", "z.md"));
  // The three lists are written, removed and moved paths. The move is kept as one pair of old and
  // new path and does not also show up as a removal of c.md and a write of d/c.md.
  EXPECT_EQ(s.take_vault_paths("v"), (SyncState::VaultPaths{{"a.md"}, {"b.md"}, {{"c.md", "d/c.md"}}}));
  // Taking empties the vault's lists, so a path is handed over once. The next line shows that this
  // take left the lists of "w" alone.
  EXPECT_EQ(s.take_vault_paths("v"), SyncState::VaultPaths{});
  EXPECT_EQ(s.take_vault_paths("w").value_or(SyncState::VaultPaths{}).written, std::set<std::string>{"z.md"});
}

TEST(SyncState, ThePagesHeldForALineageDecisionAreCopiedOut) {
  SyncState s;
  ASSERT_TRUE(s.hold_for_lineage_decision("v", page_of(2), "b.md"));
  ASSERT_TRUE(s.hold_for_lineage_decision("v", page_of(1), "a.md"));
  ASSERT_TRUE(s.release_lineage_decision("v", page_of(2)));
  // The decisions are read through the LineageHolds view, which is all that lineage_decisions
  // needs. Page 2 was released, so just a.md is left, turned into an entry of the Lineage kind.
  const LineageHolds& holds = s;
  auto decisions = lineage_decisions(holds, "v");
  ASSERT_TRUE(decisions) << decisions.error().message();
  EXPECT_EQ(*decisions, (std::vector<DecisionEntry>{{"a.md", DecisionKind::Lineage}}));
  // The copy taken above stays valid whatever happens to the state. A fresh read now fails with
  // the lock error and does not pass for an empty list, which would look like nothing is waiting
  // for a decision.
  s.poison_part_for_test("decisions");
  auto poisoned = holds.lineage_held_pages("v");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sync error: sync-state lock poisoned");
}

TEST(SyncState, APoisonedPartFailsOnlyItsOwnAccessors) {
  SyncState s;
  s.poison_part_for_test("entries");
  auto read = s.read_vault("v");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "sync error: sync-state lock poisoned");
  EXPECT_FALSE(s.mark_vault_refusal("v", RefusalKind::RootMismatch));
  EXPECT_FALSE(s.set_root_lost("v", true));
  // From here on the other parts are used on the same state. Their calls must work as usual, as
  // each part has its own lock and one poisoned lock must not stop the rest.
  EXPECT_TRUE(s.request_more_rounds("v"));
  EXPECT_EQ(s.take_more_rounds("v"), true);
  EXPECT_TRUE(s.add_notice("v", {"a.md", 1}));
  EXPECT_EQ(s.notices("v"), (std::vector<SyncNotice>{{"a.md", 1}}));
  EXPECT_TRUE(s.set_seed_phase("v", 3));
  EXPECT_EQ(s.seed_phase("v"), std::uint8_t{3});
  // EXPECT_TRUE on a Result asks whether the accessor answered, not whether the answer is true. No
  // demand was added here, and the line passes all the same.
  EXPECT_TRUE(s.in_heartbeat_demand_a("v"));

  s.poison_part_for_test("marks");
  EXPECT_FALSE(s.in_heartbeat_demand_a("v"));
  // A reseed's forget reaches the poisoned marks last and reports it.
  EXPECT_FALSE(s.forget_vault("v"));
  EXPECT_TRUE(s.vault_asset_activity("v"));

  // The reset stops at the poisoned entries part, after emptying the parts before it.
  SyncState t;
  ASSERT_TRUE(t.put_round_cache(3, "v", 1));
  t.poison_part_for_test("entries");
  auto reset = reset_sync_session_state(t);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message(), "sync error: sync-state lock poisoned");
  // The cache was emptied although the reset failed, so a failed reset is not a reset without
  // effect. A caller that sees the error has to expect a state that is partly cleared.
  EXPECT_EQ(t.take_round_cache(3, "v").value_or(std::nullopt).has_value(), false);
}

TEST(SyncState, TheAlarmAttentionListAndNoticesAreSetAndCleared) {
  SyncState s;
  ASSERT_TRUE(s.set_integrity_alarm("v", IntegrityAlarm{0, "laptop", 3}));
  EXPECT_EQ(entry(s, "v").integrity, (IntegrityAlarm{0, "laptop", 3}));
  ASSERT_TRUE(s.clear_integrity_alarm("v"));
  EXPECT_EQ(entry(s, "v").integrity, std::nullopt);

  // A path listed again takes the new cause instead of a second line.
  ASSERT_TRUE(s.add_needs_attention("v", {"a.md", 0}));
  ASSERT_TRUE(s.add_needs_attention("v", {"b.md", 1}));
  ASSERT_TRUE(s.add_needs_attention("v", {"a.md", 2}));
  // The second a.md replaced cause 0 with 2 and kept its place at the front, so the list has one
  // line for each path and does not reorder when a cause changes.
  EXPECT_EQ(entry(s, "v").needs_attention, (std::vector<NeedsAttention>{{"a.md", 2}, {"b.md", 1}}));
  ASSERT_TRUE(s.clear_needs_attention("v"));
  EXPECT_TRUE(entry(s, "v").needs_attention.empty());

  // Dismissing by path takes the first notice of the path only, whatever its kind.
  for (const SyncNotice& n : std::vector<SyncNotice>{{"a.md", 0}, {"b.png", 2}, {"a.md", 1}}) ASSERT_TRUE(s.add_notice("v", n));
  // The list is a.md 0, b.png 2, a.md 1. The first a.md goes and the one of kind 1 stays. The two
  // lines below answer false without an error, for a path with no notice and for a vault that has
  // none.
  EXPECT_EQ(s.dismiss_notice_of("v", "a.md"), true);
  EXPECT_EQ(s.dismiss_notice_of("v", "c.md"), false);
  EXPECT_EQ(s.dismiss_notice_of("w", "a.md"), false);
  EXPECT_EQ(s.notices("v"), (std::vector<SyncNotice>{{"b.png", 2}, {"a.md", 1}}));
  // The same notice noticed again is held once; another kind for the path is a notice of its own,
  // and one dismissed comes back when noticed again.
  ASSERT_TRUE(s.add_notice("v", {"a.md", 1}));
  ASSERT_TRUE(s.add_notice("v", {"a.md", 0}));
  EXPECT_EQ(s.notices("v"), (std::vector<SyncNotice>{{"b.png", 2}, {"a.md", 1}, {"a.md", 0}}));
  EXPECT_EQ(s.dismiss_notice("v", {"a.md", 1}), true);
  EXPECT_EQ(s.dismiss_notice("v", {"a.md", 1}), false);
  ASSERT_TRUE(s.add_notice("v", {"a.md", 1}));
  // A notice that returns after its dismissal goes to the end. The pair of a.md notices has
  // changed places against the list above, so the order is that of adding.
  EXPECT_EQ(s.notices("v"), (std::vector<SyncNotice>{{"b.png", 2}, {"a.md", 0}, {"a.md", 1}}));
  ASSERT_TRUE(s.clear_notices("v"));
  EXPECT_EQ(s.notices("v"), std::vector<SyncNotice>{});
}

TEST(SyncState, TheRoundSidePartsKeepTheirOwnKeys) {
  SyncState s;
  VaultId one{}, two{};
  two.fill(2);
  ASSERT_TRUE(s.mark_republished("https://relay.a", one));
  struct Case {
    std::string relay;
    VaultId synced;
    bool republished;
  };
  // The second and third cases each change one half of the key, first the relay and then the
  // vault. Matching on either half alone would answer true for one of them.
  for (const Case& c : std::vector<Case>{{"https://relay.a", one, true},
                                         {"https://relay.b", one, false},
                                         {"https://relay.a", two, false}}) {
    EXPECT_EQ(s.was_republished(c.relay, c.synced), c.republished) << c.relay;
  }

  ASSERT_TRUE(s.record_uploaded_snapshot("v", page_of(2)));
  // The repeat is accepted and leaves one id in the set, so recording the same upload twice does
  // no harm.
  ASSERT_TRUE(s.record_uploaded_snapshot("v", page_of(2)));
  ASSERT_TRUE(s.record_uploaded_snapshot("w", page_of(3)));
  EXPECT_EQ(s.uploaded_snapshots("v"), (std::set<PageId>{page_of(2)}));

  ASSERT_TRUE(s.record_page_decision("v", "a.md", page_of(1)));
  ASSERT_TRUE(s.record_page_decision("v", "b.md", page_of(2)));
  ASSERT_TRUE(s.record_page_decision("v", "a.md", page_of(3)));
  ASSERT_TRUE(s.clear_page_decision("v", "b.md"));
  // Clearing a decision that "w" does not have succeeds and leaves the a.md decision of "v" in
  // place. That one now names page 3, since a later decision for a path replaces the earlier one.
  ASSERT_TRUE(s.clear_page_decision("w", "a.md"));
  EXPECT_EQ(s.pending_page_decisions("v"), (std::map<std::string, PageId>{{"a.md", page_of(3)}}));

  // True means the vault was added by this call and false that it was there before, so a caller
  // can use the answer to retry once. Each vault has its own turn.
  EXPECT_EQ(s.add_history_retry_vault("v"), true);
  EXPECT_EQ(s.add_history_retry_vault("v"), false);
  EXPECT_EQ(s.add_history_retry_vault("w"), true);
}

TEST(SyncState, TheHeartbeatPartHoldsDigestsOutcomesAcksAndSuppressions) {
  SyncState s;
  RegistryDigestRecord record;
  record.registry_digest.fill(9);
  record.live_pages = {page_of(1)};
  ASSERT_TRUE(s.store_registry_digest("v", record));
  EXPECT_EQ(ok(s.registry_digest_for("v")), std::optional{record});
  EXPECT_EQ(ok(s.registry_digest_for("w")), std::optional<RegistryDigestRecord>{});

  // An outcome is replaced by the next check and consumed by the publish that takes it.
  ASSERT_TRUE(s.put_frontier_outcome("v", 1));
  ASSERT_TRUE(s.put_frontier_outcome("v", 2));
  auto outcome = s.take_frontier_outcome("v");
  // Three layers are opened in turn: the Result, the optional and the stored std::any. The cast
  // must name the type that was put in, here int, or it throws.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(std::any_cast<int>(**outcome), 2);
  EXPECT_EQ(s.take_frontier_outcome("v").value_or(std::nullopt).has_value(), false);

  EXPECT_EQ(ok(s.sibling_acks()), std::optional<SiblingAcks>{});
  const SiblingAcks acks{12, {{7, 100}, {8, 90}}};
  ASSERT_TRUE(s.store_sibling_acks(acks));
  EXPECT_EQ(ok(s.sibling_acks()), std::optional{acks});

  ASSERT_TRUE(s.suppress_sibling("v", 7));
  ASSERT_TRUE(s.suppress_sibling("v", 8));
  ASSERT_TRUE(s.suppress_sibling("w", 7));
  ASSERT_TRUE(s.release_sibling("v", 7));
  EXPECT_EQ(s.suppressed_siblings("v"), (std::set<ActorId>{8}));
  EXPECT_EQ(s.suppressed_siblings("w"), (std::set<ActorId>{7}));
}

TEST(SyncState, EachRoundSidePartFailsAloneWhenPoisoned) {
  // Each part's accessor, and whether it answers.
  const std::vector<std::pair<std::string, std::function<bool(SyncState&)>>> probes{
      {"republished", [](SyncState& s) { return s.was_republished("r", VaultId{}).has_value(); }},
      {"snapshots", [](SyncState& s) { return s.record_uploaded_snapshot("v", page_of(1)).has_value(); }},
      {"page_decisions", [](SyncState& s) { return s.pending_page_decisions("v").has_value(); }},
      {"history_retry", [](SyncState& s) { return s.add_history_retry_vault("v").has_value(); }},
      {"heartbeat", [](SyncState& s) { return s.sibling_acks().has_value(); }},
      {"notices", [](SyncState& s) { return s.dismiss_notice_of("v", "a.md").has_value(); }},
      {"entries", [](SyncState& s) { return s.clear_needs_attention("v").has_value(); }},
  };
  // Every part is poisoned once and all seven probes run against that state, so 49 answers are
  // checked. Exactly the probe of the poisoned part may fail. A new part is covered by adding its
  // name and one accessor above.
  for (const auto& poisoned : probes) {
    SyncState s;
    s.poison_part_for_test(poisoned.first);
    for (const auto& [part, probe] : probes) {
      EXPECT_EQ(probe(s), part != poisoned.first) << poisoned.first << " poisoned, " << part;
    }
  }
  SyncState s;
  s.poison_part_for_test("heartbeat");
  // The take must report the failure. An empty success means that no outcome is waiting, and a
  // caller could not tell the two apart if a poisoned lock were answered that way.
  auto taken = s.take_frontier_outcome("v");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "sync error: sync-state lock poisoned");
}

}  // namespace
}  // namespace tovel::sync

namespace tovel::sync {
namespace {

// A vault with every part of a round's outcome filled in and the root-lost flag of the lifecycle.
void fill_outcome(SyncState& s) {
  EXPECT_TRUE(s.record_round_end("v", 5, SyncState::RoundEndFailures{"a.md: disk went away",
                                                                    late_effect_error("a.md", "disk went away"),
                                                                    std::nullopt, 3u}));
  EXPECT_TRUE(s.record_vault_error("v", "offline", RoundFailed{AppError::sync("offline")}, "t-1"));
  EXPECT_TRUE(s.record_round_end("v", 6, SyncState::RoundEndFailures{"b.md: bad name", late_effect_error("b.md"),
                                                                    "t-2", 2u}));
  // The flag is raised after both round ends because a round end takes it down. Earlier in this
  // function it would be gone again, and the refusal tests would have nothing to clear.
  EXPECT_TRUE(s.mark_lineage_adopted("v"));
  EXPECT_TRUE(s.set_vault_progress("v", {1, 2}));
  EXPECT_TRUE(s.set_root_lost("v", true));
}

TEST(SyncStateRefusals, EachKindRaisesItsMarkAloneAndClearsTheRoundOutcome) {
  struct Case {
    RefusalKind kind;
    bool VaultSyncEntry::*mark;
  };
  // Each kind is paired with a pointer to the flag it raises, so one loop can check all four flags
  // for every kind, including those that must stay down.
  const std::vector<Case> cases = {
      {RefusalKind::RootMismatch, &VaultSyncEntry::root_mismatch},
      {RefusalKind::LineageReplaced, &VaultSyncEntry::lineage_replaced},
      {RefusalKind::WriteRefused, &VaultSyncEntry::write_refused},
      {RefusalKind::RelayLost, &VaultSyncEntry::relay_lost},
  };
  const std::vector<bool VaultSyncEntry::*> marks = {&VaultSyncEntry::root_mismatch, &VaultSyncEntry::lineage_replaced,
                                                     &VaultSyncEntry::write_refused, &VaultSyncEntry::relay_lost};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    SyncState s;
    fill_outcome(s);
    ASSERT_EQ(entry(s, "v").failed_pages, 2u);
    // A mark raised before stays when another kind is raised.
    const bool root_first = c.kind != RefusalKind::RootMismatch;
    // The earlier kind must differ from the one under test, or the case would not show two marks
    // side by side. It is RootMismatch, except when that is the tested kind, and then RelayLost.
    const auto earlier = root_first ? RefusalKind::RootMismatch : RefusalKind::RelayLost;
    const auto earlier_mark = root_first ? &VaultSyncEntry::root_mismatch : &VaultSyncEntry::relay_lost;
    ASSERT_TRUE(s.mark_vault_refusal("v", earlier));
    ASSERT_TRUE(s.mark_vault_refusal("v", c.kind));
    const VaultSyncEntry e = entry(s, "v");
    for (auto mark : marks) {
      // Exactly two of the four flags may be up. For WriteRefused these are write_refused and
      // root_mismatch, while lineage_replaced and relay_lost must read false.
      EXPECT_EQ(e.*mark, mark == c.mark || mark == earlier_mark);
    }
    EXPECT_TRUE(e.root_lost);
    EXPECT_EQ(e.last_error_message, std::nullopt);
    EXPECT_EQ(e.last_error_trace_id, std::nullopt);
    EXPECT_FALSE(e.last_error_spec.has_value());
    // The count was 2 after the second round end, which had replaced the first one's 3. It has to
    // fall to 0 with the error, or the status would report failed pages beside a refusal.
    EXPECT_EQ(e.failed_pages, 0u);
    EXPECT_FALSE(e.lineage_adopted);
    EXPECT_EQ(e.progress, std::nullopt);

    // An error recorded after the refusal replaces the last error and keeps the marks.
    ASSERT_TRUE(s.record_vault_error("v", "busy", RoundFailed{AppError::sync("busy")}, std::nullopt));
    const VaultSyncEntry after = entry(s, "v");
    EXPECT_TRUE(after.*(c.mark));
    EXPECT_EQ(after.last_error_message, "busy");
  }
}

TEST(SyncStateRefusals, LateEffectsGiveTheStatusTheirPathAndReason) {
  // With a path alone the error means a name that cannot be stored. With a reason added, as below,
  // it becomes a PageFailed that carries the reason as its detail.
  EXPECT_TRUE(std::holds_alternative<NameUnstorable>(late_effect_error("a?.md")));
  EXPECT_EQ(std::get<NameUnstorable>(late_effect_error("a?.md")).path, "a?.md");
  const auto failed = late_effect_error("b.md", "the file vanished");
  ASSERT_TRUE(std::holds_alternative<PageFailed>(failed));
  EXPECT_EQ(std::get<PageFailed>(failed).path, "b.md");
  EXPECT_EQ(std::get<PageFailed>(failed).detail, "the file vanished");
}

}  // namespace
}  // namespace tovel::sync
