// The classification of siblings' heartbeats over the sync state: which siblings are heard and
// acknowledged, the suppression check, the four demand machines as tables of rounds, and the
// vault's integrity alarm they raise and clear.
#include <gtest/gtest.h>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/drive/heartbeat/classify.hpp"
#include "heartbeat_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace heartbeat_test;

constexpr std::string_view kLocal = "v1";
constexpr std::uint64_t kNow = 1'000'000;
// These texts must match the logged messages, as the tests count lines by them; the zero counts
// would pass unnoticed if a wording drifted.
constexpr std::string_view kTransition = "a fork-detection demand changed state";
constexpr std::string_view kFired = "the integrity alarm FIRED: the vault is forked against a sibling";
constexpr std::string_view kCleared = "the integrity alarm CLEARED: every sibling is heard and no demand stands";
constexpr std::string_view kBarred = "a relay verdict is barred by this device's own undone work";
constexpr std::string_view kSuppressed = "the heartbeat-suppression leg caught the relay";

const VaultId kVault = vault_id(0x11);
const VersionVector kOwnCoords = vv({{kMe, 3}, {kSib, 4}});

struct Classify : ::testing::Test {
  // Held by pointer so that a test can swap in a fresh state between cases, while the log capture
  // goes on counting across them.
  std::unique_ptr<SyncState> held = std::make_unique<SyncState>();
  SyncState& state() { return *held; }
  sync_protocol::Key32 key = test_key(7);
  // The claim this device makes, and the base the siblings' claims are derived from. A test that
  // changes it must do so before calling level, which returns a copy.
  VaultClaim own = make_claim(kVault, kOwnCoords, vv({{kMe, 10}, {kSib, 6}}), hash_of(1), hash_of(2));
  std::vector<ClaimRecord> history;
  std::size_t failures = 0;
  testing::LogCapture logs;

  // The heartbeat's sequence doubles as its time: it defaults to the current time of the run, and
  // a value too far behind that makes the sibling stale.
  DeviceEntry sibling(ActorId actor, VaultClaim claim, std::uint64_t seq = kNow, std::string label = {}) {
    return sealed_entry(actor, heartbeat_of(seq, {std::move(claim)}), key, std::move(label));
  }
  VaultClaim level() const { return own; }
  // The sibling's coordinate is 9 against this device's 4, a gap of 5, which is the missing count
  // the alarms carry. Totals stay equal, so just the coordinates put it ahead.
  VaultClaim ahead_by_five() const {
    return make_claim(kVault, vv({{kMe, 3}, {kSib, 9}}), own.totals, hash_of(9), hash_of(2));
  }

  Result<void> run(std::vector<DeviceEntry> devices, bool complete = false, bool swept = false,
                   std::uint64_t now = kNow, std::uint64_t read_seq = 1) {
    // The listing includes this device itself, without a check-in, so every run also covers its
    // own entry being passed over. Devices come in by value because of this insert.
    devices.insert(devices.begin(), DeviceEntry{kMe, "me", 1, 1, std::nullopt});
    const ClassifyContext context{kLocal, kVault, kMe, key.view(), own, history, failures, complete, swept, now};
    return classify_listed(state(), context, DevicesResponse{std::move(devices), read_seq});
  }
  // No entry, a failed read and an entry without an alarm all come back as nullopt.
  std::optional<IntegrityAlarm> alarm() {
    auto entry = state().read_vault(kLocal);
    return entry && *entry ? (*entry)->integrity : std::nullopt;
  }
  // Counts the lines with this message that also contain the field text; with no field given, find
  // matches each of them.
  std::size_t logged(std::string_view message, std::string_view field = {}) {
    std::size_t n = 0;
    for (const auto& line : logs.matching(message)) n += line.find(field) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(Classify, SiblingsThatDoNotOpenAreNotHeardAndLeaveTheAlarm) {
  const IntegrityAlarm standing{1, "old", 0};
  struct Case {
    const char* name;
    DeviceEntry entry;
  };
  auto wrong_actor = sibling(kSib, level());
  wrong_actor.actor = kSib2;  // sealed for another device's slot
  auto cut = sibling(kSib, level());
  // One byte short is enough for the sealed heartbeat not to open.
  cut.attest->resize(cut.attest->size() - 1);
  const Case cases[] = {
      {"no check-in", DeviceEntry{kSib, "", 1, 1, std::nullopt}},
      {"garbage", DeviceEntry{kSib, "", 1, 1, std::vector<std::uint8_t>(60, 0x5a)}},
      {"another key", sealed_entry(kSib, heartbeat_of(kNow, {level()}), test_key(8))},
      {"another actor", wrong_actor},
      {"cut short", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, so that every kind of unreadable entry is shown to leave a standing
    // alarm alone.
    ASSERT_TRUE(state().set_integrity_alarm(kLocal, standing));
    ASSERT_TRUE(run({c.entry}));
    EXPECT_EQ(alarm(), standing);
    auto acks = state().sibling_acks();
    ASSERT_TRUE(acks && *acks);
    EXPECT_TRUE((*acks)->acks.empty());
  }
  // A sibling that is listed but not heard does not count as agreement, so none of these runs may
  // clear the alarm.
  EXPECT_EQ(logged(kCleared), 0u);
}

TEST_F(Classify, AcknowledgesAtMostThirtyTwoSiblingsInListingOrder) {
  std::vector<DeviceEntry> devices;
  // One more than the limit. Sibling 0x1021 comes last in the listing and is the one dropped, so
  // the last acknowledgement kept is 0x1020 with sequence kNow - 32.
  for (ActorId a = 1; a <= 33; ++a) devices.push_back(sibling(0x1000 + a, level(), kNow - a));
  ASSERT_TRUE(run(devices, false, false, kNow, 77));
  auto acks = state().sibling_acks();
  ASSERT_TRUE(acks && *acks);
  EXPECT_EQ((*acks)->read_seq, 77u);
  ASSERT_EQ((*acks)->acks.size(), kMaxAcks);
  EXPECT_EQ((*acks)->acks.front(), (std::pair<ActorId, std::uint64_t>{0x1001, kNow - 1}));
  EXPECT_EQ((*acks)->acks.back(), (std::pair<ActorId, std::uint64_t>{0x1020, kNow - 32}));
}

TEST_F(Classify, RegistryDigestFiresOnTheThirdSweptRoundEvenWithLocalFailures) {
  ASSERT_TRUE(state().store_registry_digest(kLocal, RegistryDigestRecord{own.registry_digest, kOwnCoords, {}}));
  // Local failures do not hold this machine back, in contrast to the registry stream below, where
  // they bar the alarm.
  failures = 3;
  auto diverged = level();
  diverged.registry_digest = hash_of(0x44);
  // (swept, alarm expected after the classification)
  const std::pair<bool, bool> rounds[] = {{true, false}, {false, false}, {true, false}, {true, false}, {true, true}};
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(run({sibling(kSib, diverged, kNow, "laptop")}, true, rounds[i].first));
    EXPECT_EQ(alarm().has_value(), rounds[i].second);
  }
  EXPECT_EQ(alarm(), (IntegrityAlarm{1, "laptop", 0}));
  EXPECT_EQ(logged(kTransition, "transition=armed"), 1u);
  EXPECT_EQ(logged(kTransition, "rounds_completed=2"), 1u);
  EXPECT_EQ(logged(kFired, "cause=RegistryDiverged"), 1u);
  EXPECT_EQ(logged(kBarred), 0u);
  // Once it has fired, this machine no longer asks for anything, though the alarm stands.
  auto standing = state().in_heartbeat_demand_a(kLocal);
  ASSERT_TRUE(standing);
  EXPECT_FALSE(*standing);
}

TEST_F(Classify, WithheldFramesFireOnTheThirdCompleteRoundUnlessLocalWorkIsUndone) {
  struct Case {
    std::size_t failures;
    std::optional<IntegrityAlarm> alarm;
    std::size_t barred;
  };
  // The order matters for the counts: the logs run on through both cases, so the case without a
  // barred line must come first.
  const Case cases[] = {{0, IntegrityAlarm{0, "phone", 5}, 0}, {2, std::nullopt, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    held = std::make_unique<SyncState>();
    failures = c.failures;
    // Round 0 arms the demand and rounds 1 to 3 count, so it fires in the last one. With two local
    // failures the same rounds end in one barred line and no alarm.
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(run({sibling(kSib, ahead_by_five(), kNow, "phone")}, true));
      if (round < 3) {
        EXPECT_FALSE(alarm().has_value()) << round;
      }
    }
    EXPECT_EQ(alarm(), c.alarm);
    EXPECT_EQ(logged(kBarred, "leg=registry-stream"), c.barred);
  }
  EXPECT_EQ(logged(kFired, "missing_count=5"), 1u);
  // Armed once in each case, as each starts from a fresh state; the fired line above comes from
  // the first case alone.
  EXPECT_EQ(logged(kTransition, "machine=registry-stream transition=armed"), 2u);
}

TEST_F(Classify, StreamAndTotalsDemandsLapseOnAStaleSibling) {
  // Totals one frame ahead at equal coordinates arm the totals machine; coordinates ahead the stream.
  auto more_totals = level();
  // At equal coordinates the sibling counts 7 frames of its own where this device counts 6, so the
  // totals differ while the registry does not.
  more_totals.totals = vv({{kMe, 10}, {kSib, 7}});
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five()), sibling(kSib2, more_totals)}));
  auto stream = state().in_heartbeat_demand_b(kLocal);
  auto totals = state().in_heartbeat_demand_d(kLocal);
  ASSERT_TRUE(stream && totals);
  ASSERT_TRUE(*stream && *totals);
  // One second past the freshness limit. The claims still show the same gap, and the round is
  // complete, yet both demands are dropped instead of counting a further round.
  const std::uint64_t stale = kNow - kSiblingFreshSecs - 1;
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five(), stale), sibling(kSib2, more_totals, stale)}, true));
  stream = state().in_heartbeat_demand_b(kLocal);
  totals = state().in_heartbeat_demand_d(kLocal);
  ASSERT_TRUE(stream && totals);
  EXPECT_FALSE(*stream);
  EXPECT_FALSE(*totals);
  EXPECT_EQ(logged(kTransition, "transition=lapsed"), 2u);
}

TEST_F(Classify, ASiblingThatMovesReKeysItsStreamDemandSilently) {
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five())}, true));
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five())}, true));  // rounds 1
  auto moved = ahead_by_five();
  // Now 11 against this device's 4, so the gap grows from 5 to 7. The count gathered at the old
  // position does not carry over.
  moved.registry = vv({{kMe, 3}, {kSib, 11}});
  const auto before = logs.count(kTransition);
  ASSERT_TRUE(run({sibling(kSib, moved)}, true));
  EXPECT_EQ(logs.count(kTransition), before);
  auto demand = state().stream_demand(DemandMap::RegistryStream, kLocal, kSib);
  ASSERT_TRUE(demand && *demand);
  // The demand still stands but is keyed to the new coordinates and starts again from 0; that
  // change alone writes no transition line.
  EXPECT_EQ((*demand)->strikes, 0u);
  EXPECT_EQ((*demand)->sibling, moved.registry);
  // Three more complete rounds at the new place fire with the new gap.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run({sibling(kSib, moved)}, true));
  // The siblings here have no label, so the alarm names the device by its actor id text.
  EXPECT_EQ(alarm(), (IntegrityAlarm{0, device_actor_text(kSib), 7}));
}

TEST_F(Classify, SuppressionIsRaisedOnceAndHoldsUntilTheSiblingAcknowledges) {
  // The sibling's listing position is held against the 40 and its acknowledgement against the 500:
  // at 41 it should have seen heartbeat 500.
  ASSERT_TRUE(state().store_last_attestation(LastAttestation{{}, 500, 40}));
  auto heard_after = [&](std::optional<std::uint64_t> ack_seq) {
    auto hb = heartbeat_of(kNow, {level()});
    hb.registry_seq = 41;
    if (ack_seq) hb.registry_coordinates.emplace_back(kMe, *ack_seq);
    return sealed_entry(kSib, hb, key, "desk");
  };
  ASSERT_TRUE(run({heard_after(std::nullopt)}));
  // An acknowledgement of 499 is as good as none, and the repeat is not logged again.
  ASSERT_TRUE(run({heard_after(499)}));  // an older heartbeat of this device acknowledged
  EXPECT_EQ(logs.count(kSuppressed), 1u);
  EXPECT_EQ(alarm(), (IntegrityAlarm{3, "desk", 0}));
  EXPECT_EQ(logs.count(kCleared), 0u);
  // A sibling that read the list before this device's last heartbeat was stored proves nothing.
  auto early = heartbeat_of(kNow, {level()});
  early.registry_seq = 39;
  ASSERT_TRUE(run({sealed_entry(kSib, early, key, "desk")}));
  // The sibling at position 39 neither proves nor disproves anything, so the earlier finding
  // stands. Just an acknowledgement of 500 lifts it and clears the alarm.
  auto held_back = state().suppressed_siblings(kLocal);
  ASSERT_TRUE(held_back);
  EXPECT_EQ(held_back->size(), 1u);
  ASSERT_TRUE(run({heard_after(500)}));
  EXPECT_EQ(alarm(), std::nullopt);
  EXPECT_EQ(logs.count(kCleared), 1u);
}

TEST_F(Classify, AFiredPagesDemandHoldsTheAlarmUntilAnIdenticalVerdict) {
  own = make_claim(kVault, kOwnCoords, vv({{kMe, 10}, {kSib, 6}}), hash_of(1), hash_of(2), true, 20);
  // Differs from this device's claim in the pages digest alone, so no other machine has a reason
  // to arm.
  auto other_pages = own;
  other_pages.pages_digest = hash_of(3);
  // Both the complete and swept flags are false here, so this machine counts rounds that the
  // registry machines would not.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run({sibling(kSib, other_pages)}));
  EXPECT_EQ(alarm(), (IntegrityAlarm{2, device_actor_text(kSib), 0}));
  // Not comparable any more (the sibling moved on), the fired state stays and so does the alarm.
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five())}));
  // A claim equal to this device's own is the identical verdict that ends the fired state; with no
  // demand left and the sibling heard, the alarm clears in the same run.
  ASSERT_TRUE(run({sibling(kSib, level())}));
  auto pages = state().in_heartbeat_demand_c(kLocal);
  ASSERT_TRUE(pages);
  EXPECT_FALSE(*pages);
  EXPECT_EQ(alarm(), std::nullopt);
  EXPECT_EQ(logged(kTransition, "machine=pages transition=satisfied"), 1u);
}

TEST_F(Classify, TheFirstSiblingInListingOrderNamesTheAlarmAndARepeatLogsNothing) {
  ASSERT_TRUE(state().store_last_attestation(LastAttestation{{}, 500, 40}));
  auto unacked = [&](ActorId actor, std::string label) {
    auto hb = heartbeat_of(kNow, {level()});
    hb.registry_seq = 41;
    return sealed_entry(actor, hb, key, std::move(label));
  };
  // Both siblings are caught and each gets its own suppression line, but the vault holds one
  // alarm, so it fires once and bears the label of the first in the listing.
  ASSERT_TRUE(run({unacked(kSib2, "listed first"), unacked(kSib, "listed second")}));
  EXPECT_EQ(alarm(), (IntegrityAlarm{3, "listed first", 0}));
  EXPECT_EQ(logs.count(kFired), 1u);
  EXPECT_EQ(logs.count(kSuppressed), 2u);
}

TEST_F(Classify, AnAlarmRaisedAgainUnchangedLogsNothing) {
  const IntegrityAlarm same{0, "phone", 5};
  ASSERT_TRUE(state().set_integrity_alarm(kLocal, same));
  // Enough rounds to arm and fire. The alarm the machine raises equals the standing one in cause,
  // label and count, so nothing is logged as fired.
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(run({sibling(kSib, ahead_by_five(), kNow, "phone")}, true));
  EXPECT_EQ(alarm(), same);
  EXPECT_EQ(logs.count(kFired), 0u);
  // Another missing count is another alarm.
  ASSERT_TRUE(state().set_integrity_alarm(kLocal, IntegrityAlarm{0, "phone", 4}));
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(run({sibling(kSib, ahead_by_five(), kNow, "phone")}, true));
  EXPECT_EQ(alarm(), same);
  EXPECT_EQ(logs.count(kFired), 1u);
}

TEST_F(Classify, DepartedSiblingsAreForgottenAndNoHeardSiblingNeitherFiresNorClears) {
  ASSERT_TRUE(run({sibling(kSib, ahead_by_five())}));
  auto stream = state().in_heartbeat_demand_b(kLocal);
  ASSERT_TRUE(stream && *stream);
  const IntegrityAlarm standing{0, "old", 1};
  ASSERT_TRUE(state().set_integrity_alarm(kLocal, standing));
  // The listing holds this device alone, so the sibling's demand is dropped. With nobody heard,
  // the absence of demands is not taken as agreement and the alarm stays.
  ASSERT_TRUE(run({}));
  stream = state().in_heartbeat_demand_b(kLocal);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(*stream);
  auto demand = state().stream_demand(DemandMap::RegistryStream, kLocal, kSib);
  ASSERT_TRUE(demand);
  EXPECT_FALSE(demand->has_value());
  EXPECT_EQ(alarm(), standing);  // nobody heard: the alarm stays
  ASSERT_TRUE(run({sibling(kSib, level())}));
  EXPECT_EQ(alarm(), std::nullopt);
}

TEST_F(Classify, APoisonedStateEndsTheClassificationWithoutTouchingTheAlarm) {
  const IntegrityAlarm standing{1, "old", 0};
  ASSERT_TRUE(state().set_integrity_alarm(kLocal, standing));
  // The level sibling would otherwise clear the alarm. The error has to end the run before that
  // decision, and the alarm can still be read because just the heartbeat part is poisoned.
  state().poison_part_for_test("heartbeat");
  auto r = run({sibling(kSib, level())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sync_state_poisoned_error().message());
  EXPECT_EQ(alarm(), standing);
}

}  // namespace
}  // namespace tovel::sync
