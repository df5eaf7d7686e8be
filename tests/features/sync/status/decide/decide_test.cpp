// The state word, the capability flags and the shown fields of a vault's sync status, as pure
// functions of their inputs: one table over the rules in their order, one over the capabilities.
#include "features/sync/status/vault_status.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovel::sync {
namespace {

using W = SyncStateWord;

// The baseline for the cases below: left unchanged it reads "synced", so whatever a case sets is
// what moves the state away from that.
StatusInputs signed_in_open() {
  StatusInputs in;
  in.account = AccountState::SignedIn;
  in.enabled = true;
  in.unlocked = true;
  in.vault_label = "/vaults/notes";
  return in;
}

// Where a case sets two conditions, it fixes which one wins; swapping two rules in
// decide_sync_status() should make such a case fail.
TEST(DecideSyncStatus, StateWordFollowsTheFirstRuleThatMatches) {
  struct Case {
    const char* name;
    std::function<void(StatusInputs&)> set;
    W state;
  };
  const Case cases[] = {
      {"no e-mail, whatever the store holds",
       [](StatusInputs& in) {
         // A failure and a reset offer are set as well, and neither may show while there is no
         // account.
         in.account = AccountState::NoAccount;
         in.entry.internal_failure = "boom";
         in.offers_reset = true;
       },
       W::NoAccount},
      {"no session", [](StatusInputs& in) { in.account = AccountState::SignedOut; }, W::SignedOut},
      {"session expired", [](StatusInputs& in) { in.account = AccountState::SessionExpired; }, W::SessionExpired},
      {"no vault id, signed in",
       [](StatusInputs& in) {
         // Both flags are off, and the answer is Disabled, so that rule comes before Locked.
         in.enabled = false;
         in.unlocked = false;
       },
       W::Disabled},
      {"enabled and locked", [](StatusInputs& in) { in.unlocked = false; }, W::Locked},
      {"password changed elsewhere over an internal failure",
       [](StatusInputs& in) {
         in.entry.password_changed_elsewhere = true;
         in.entry.internal_failure = "x";
       },
       W::PasswordChangedElsewhere},
      {"internal failure over needs-attention",
       [](StatusInputs& in) {
         in.entry.internal_failure = "x";
         in.entry.needs_attention = {{"a.md", 0}};
       },
       W::InternalError},
      {"round error with a needs-attention list",
       [](StatusInputs& in) {
         // The same kind of round error gives Error when the list is empty, as the case with
         // write_refused shows. With a page to point at, the list takes over.
         in.entry.last_error_message = "page failed";
         in.entry.needs_attention = {{"a.md", 1}};
       },
       W::NeedsAttention},
      {"integrity alarm with needs-attention items",
       [](StatusInputs& in) {
         // The list also outranks the alarm; the next case has the alarm alone and reads Forked.
         in.entry.integrity = IntegrityAlarm{0, "laptop", 3};
         in.entry.needs_attention = {{"a.md", 1}};
       },
       W::NeedsAttention},
      {"integrity alarm", [](StatusInputs& in) { in.entry.integrity = IntegrityAlarm{1, "laptop", 0}; }, W::Forked},
      {"history diverged", [](StatusInputs& in) { in.entry.history_diverged = true; }, W::Forked},
      {"round error over a decision",
       [](StatusInputs& in) {
         // write_refused by itself gives Decision, so this pair shows that the error comes first.
         in.entry.last_error_message = "x";
         in.entry.write_refused = true;
       },
       W::Error},
      {"refused write", [](StatusInputs& in) { in.entry.write_refused = true; }, W::Decision},
      {"rejoin outcome", [](StatusInputs& in) { in.entry.rejoin_outcome = RejoinOutcome::Waiting; }, W::Decision},
      {"a page decision", [](StatusInputs& in) { in.decisions = {{"a.md", DecisionKind::Identity}}; }, W::Decision},
      {"round in progress",
       [](StatusInputs& in) {
         // Unconfirmed frames alone would read Pending; a running round comes before them.
         in.entry.progress = RoundProgress{1, 4};
         in.pending = 3;
       },
       W::Syncing},
      {"nothing pending, history paused",
       [](StatusInputs& in) {
         // Default history counts alone still read Synced, as a case near the end shows. It is the
         // pause that holds the vault at Pending here, and draining or a missing root key does the
         // same in the next two cases.
         in.history = HistoryStatusCounts{};
         in.history->paused = "quota";
       },
       W::Pending},
      {"nothing pending, history draining",
       [](StatusInputs& in) {
         in.history = HistoryStatusCounts{};
         in.history->draining = true;
       },
       W::Pending},
      {"nothing pending, no root key",
       [](StatusInputs& in) {
         in.history = HistoryStatusCounts{};
         in.history->no_root_key = true;
       },
       W::Pending},
      {"frames unconfirmed", [](StatusInputs& in) { in.pending = 2; }, W::Pending},
      {"nothing pending, history idle", [](StatusInputs& in) { in.history = HistoryStatusCounts{}; }, W::Synced},
      {"nothing pending, no history counts", [](StatusInputs&) {}, W::Synced},
  };
  for (const Case& c : cases) {
    StatusInputs in = signed_in_open();
    c.set(in);
    const VaultSyncStatus status = decide_sync_status(in);
    // Compares the words and not the enum values, so a failure prints both states in readable
    // form.
    EXPECT_EQ(sync_state_word(status.state), sync_state_word(c.state)) << c.name;
  }
}

// Signed out, a vault with a reset on offer may still be reset, as the table below shows. Without
// an account even that flag is dropped.
TEST(DecideSyncStatus, NoAccountClearsEveryCapability) {
  StatusInputs in = signed_in_open();
  in.account = AccountState::NoAccount;
  in.offers_reset = true;
  EXPECT_EQ(decide_sync_status(in).capabilities, StatusCapabilities{});
}

TEST(StatusCapabilities, TableOfStatesAndConditions) {
  struct Case {
    const char* name;
    W state;
    // Listed in the order in which the loop passes them to status_capabilities(); all are bool, so
    // a swapped pair would still compile.
    bool offers_reset, alarm, transition, blocks, root_lost;
    // Filled by position, so a new or moved field in StatusCapabilities shifts the meaning of
    // every row.
    StatusCapabilities expected;  // enable, disable, sync_now, unlock, reset, rebuild, new identity
  };
  // Synced alone gives disable, sync now and new identity. A transition that blocks leaves only
  // sync now, and a lost root on a pending vault leaves only disable. An alarm under
  // NeedsAttention takes away sync now but keeps the other two, whereas Forked offers nothing.
  const Case cases[] = {
      {"disabled", W::Disabled, false, false, false, false, false, {true, false, false, false, false, false, false}},
      {"locked", W::Locked, false, false, false, false, false, {false, false, false, true, false, false, false}},
      {"password changed", W::PasswordChangedElsewhere, false, false, false, false, false,
       {false, false, false, true, false, false, false}},
      {"synced", W::Synced, false, false, false, false, false, {false, true, true, false, false, false, true}},
      {"internal error: no new identity", W::InternalError, false, false, false, false, false,
       {false, true, true, false, false, false, false}},
      {"needs attention with an alarm", W::NeedsAttention, false, true, false, false, false,
       {false, true, false, false, false, false, true}},
      {"pending, root lost", W::Pending, false, false, false, false, true,
       {false, true, false, false, false, false, false}},
      {"uncommitted transition", W::Synced, false, false, true, true, false,
       {false, false, true, false, false, false, false}},
      {"committed transition", W::Error, false, false, true, false, false,
       {false, true, true, false, false, false, false}},
      {"decision", W::Decision, true, false, false, false, false, {false, true, false, false, true, false, true}},
      {"forked", W::Forked, false, true, false, false, false, {false, false, false, false, false, false, false}},
      {"corrupt", W::Corrupt, false, false, false, false, false, {false, false, false, false, false, true, false}},
      {"store refused", W::StoreRefused, false, false, false, false, false,
       {false, false, false, false, false, false, false}},
      {"signed out, reset offered", W::SignedOut, true, false, false, false, false,
       {false, false, false, false, true, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_capabilities(c.state, c.offers_reset, c.alarm, c.transition, c.blocks, c.root_lost), c.expected)
        << c.name;
  }
}

TEST(DecideSyncStatus, ShownFieldsFollowTheState) {
  // An alarm hides the page agreement; a synced vault with a last round shows it; syncing hides it.
  StatusInputs in = signed_in_open();
  // The agreement stays in the inputs for all three checks, so a missing pages value means it was
  // hidden and not that there was none.
  in.agreement = PageAgreement{3, 4};
  // Needed for the agreement to count: it is shown for a vault that has a last round.
  in.entry.last_sync_ms = 10;
  EXPECT_EQ(decide_sync_status(in).pages, (PageAgreement{3, 4}));
  in.entry.progress = RoundProgress{0, 1};
  EXPECT_FALSE(decide_sync_status(in).pages.has_value());
  // The progress is removed first, so that the alarm alone accounts for the hidden pages.
  in.entry.progress.reset();
  in.entry.integrity = IntegrityAlarm{0, "phone", 2};
  const VaultSyncStatus forked = decide_sync_status(in);
  EXPECT_FALSE(forked.pages.has_value());
  ASSERT_TRUE(forked.integrity.has_value());
  // Alarm kind 0 becomes "forked", and its last number, 2, becomes the missing count. The vault
  // name comes from the inputs' label, as the alarm holds only the device.
  EXPECT_EQ(forked.integrity->kind, "forked");
  EXPECT_EQ(forked.integrity->vault, "/vaults/notes");
  EXPECT_EQ(forked.integrity->missing_count, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(forked.capabilities.can_sync_now);

  // The internal failure is what the error shows; the scope reads both with a vault condition.
  in = signed_in_open();
  in.entry.internal_failure = "store went away";
  // A condition of the whole vault together with one page decision, which makes the scope "both".
  in.entry.root_mismatch = true;
  in.decisions = {{"a.md", DecisionKind::Lineage}};
  const Json j = vault_sync_status_json(decide_sync_status(in));
  EXPECT_EQ(j["last_error_spec"], (Json{{"kind", "internal"}, {"detail", "store went away"}, {"failure", true}}));
  EXPECT_EQ(j["decision_scope"], "both");
  EXPECT_EQ(j["decisions"], (Json::array({Json{{"path", "a.md"}, {"kind", "lineage"}}})));
}

// Two independent questions give four answers: whether the entry holds a vault-wide condition, and
// whether page decisions exist. A default entry holds no such condition.
TEST(DecisionScope, VaultConditionAndDecisions) {
  VaultSyncEntry entry;
  EXPECT_EQ(decision_scope(entry, false), "none");
  EXPECT_EQ(decision_scope(entry, true), "pages");
  entry.relay_lost = true;
  EXPECT_EQ(decision_scope(entry, false), "vault");
  EXPECT_EQ(decision_scope(entry, true), "both");
}

// Pins the order of the keys as well as their names, so a key added to the JSON must be added here
// at the same place.
TEST(VaultSyncStatusJson, EveryKeyInOrder) {
  StatusInputs in = signed_in_open();
  // The numbers select the cause words: 0 is "reopened", 1 is "unattributed" and 2 is
  // "republishing". They are given as 0, 2, 1, so a mapping by list position would fail.
  in.entry.needs_attention = {{"a.md", 0}, {"b.md", 2}, {"page PageId([1])", 1}};
  in.notices = {{"c.md", 0}, {"d.png", 3}};
  in.entry.rejoin_outcome = RejoinOutcome::NeedsAction;
  const Json j = vault_sync_status_json(decide_sync_status(in));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "state", "capabilities", "pending", "last_sync_ms", "last_attempt_ms", "last_error_spec",
      "last_error_trace_id", "failed_pages", "recovered", "recovering", "decisions", "notices",
      "vault_key_mismatch", "vault_lineage_replaced", "vault_root_mismatch", "vault_relay_lost",
      "vault_transition_pending", "vault_root_lost", "rejoin_outcome", "offers_reset",
      "password_changed_elsewhere", "progress", "needs_attention", "integrity", "storage_full",
      "pinned_frontier", "watch_degraded", "pages", "local_only_assets", "history", "decisions_read_only",
      "decision_scope"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["needs_attention"][0]["cause"], "reopened");
  EXPECT_EQ(j["needs_attention"][1]["cause"], "republishing");
  EXPECT_EQ(j["needs_attention"][2]["cause"], "unattributed");
  EXPECT_EQ(j["notices"][1]["kind"], "asset-restored-after-peer-edit");
  // The outcome keeps its enum spelling, unlike the hyphenated words used for causes and notices.
  EXPECT_EQ(j["rejoin_outcome"], "NeedsAction");
  std::vector<std::string> caps;
  for (const auto& [key, value] : j["capabilities"].items()) caps.push_back(key);
  EXPECT_EQ(caps, (std::vector<std::string>{"can_enable", "can_disable", "can_sync_now", "needs_unlock", "can_reset",
                                            "can_rebuild", "can_start_new_identity"}));
}

// A store that cannot be used still yields a full status. What needs the store is null, while the
// entry's conditions and the lineage decisions are still reported.
TEST(DegradedSyncStatus, StoreVerdicts) {
  struct Case {
    const char* name;
    W state;
    ShownError::Kind kind;
    Json spec;
    bool can_rebuild;
  };
  // Newer build and divergent share one state word, so the error spec is what tells them apart;
  // only the newer build is not marked as a failure. Rebuild is offered for the corrupt store
  // alone.
  const Case cases[] = {
      {"newer build", W::StoreRefused, ShownError::Kind::StoreNewerBuild,
       Json{{"kind", "store_newer_build"}, {"failure", false}}, false},
      {"divergent", W::StoreRefused, ShownError::Kind::StoreDivergent,
       Json{{"kind", "store_divergent"}, {"failure", true}}, false},
      {"corrupt", W::Corrupt, ShownError::Kind::StoreCorrupt, Json{{"kind", "store_corrupt"}, {"failure", true}}, true},
  };
  for (const Case& c : cases) {
    DegradedInputs in;
    // The refused write is the vault-wide condition and the lineage decision the page one, which
    // together give the scope "both" checked below.
    in.entry.write_refused = true;
    in.entry.last_sync_ms = 5;
    in.lineage_decisions = {{"a.md", DecisionKind::Lineage}};
    in.vault_label = "v";
    const VaultSyncStatus s = degraded_sync_status(c.state, ShownError{c.kind, std::nullopt, {}}, in);
    const Json j = vault_sync_status_json(s);
    EXPECT_EQ(j["state"], sync_state_word(c.state)) << c.name;
    EXPECT_EQ(j["last_error_spec"], c.spec) << c.name;
    EXPECT_TRUE(j["decisions_read_only"].get<bool>()) << c.name;
    EXPECT_EQ(s.capabilities, (StatusCapabilities{false, false, false, false, false, c.can_rebuild, false})) << c.name;
    // These three are null because they could not be read, while pending falls back to 0.
    EXPECT_TRUE(j["pages"].is_null() && j["history"].is_null() && j["local_only_assets"].is_null()) << c.name;
    EXPECT_EQ(j["pending"], 0) << c.name;
    EXPECT_TRUE(j["vault_key_mismatch"].get<bool>()) << c.name;
    EXPECT_EQ(j["decision_scope"], "both") << c.name;
  }
}

TEST(PinnedFrontier, GrowthForThirtyDays) {
  // A day in milliseconds: 24 * 60 * 60 * 1000.
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    std::optional<AdvisoryWatch> watch;
    std::uint64_t now;
    bool pinned;
  };
  // The watch starts at day 1 and its value grows from 10 to 11. At day 31 exactly thirty days
  // have passed and it counts as pinned; one millisecond earlier it does not. Without growth even
  // 89 days are not enough. In the last row now lies before the start, where a plain unsigned
  // subtraction would wrap to a huge age and wrongly report a pin.
  const Case cases[] = {
      {"no watch row", std::nullopt, 40 * kDay, false},
      {"grown for thirty days", AdvisoryWatch{kDay, 10, 11}, 31 * kDay, true},
      {"grown for twenty-nine days", AdvisoryWatch{kDay, 10, 11}, 30 * kDay - 1, false},
      {"not grown", AdvisoryWatch{kDay, 10, 10}, 90 * kDay, false},
      {"clock before the watch", AdvisoryWatch{90 * kDay, 1, 5}, kDay, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pinned_frontier_at(c.watch, c.now), c.pinned) << c.name;
}

TEST(SaturatingAdd, HoldsAtTheLargestCount) {
  // The true sum is 4,294,967,300, five above the largest 32-bit value. Plain unsigned addition
  // would wrap round to 4, so the count is held at the maximum.
  EXPECT_EQ(saturating_add(4'294'967'290u, 10), 4'294'967'295u);
  EXPECT_EQ(saturating_add(1, 2), 3u);
}

}  // namespace
}  // namespace tovel::sync
