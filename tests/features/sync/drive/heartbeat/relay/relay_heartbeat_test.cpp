// Publish and classify against the loopback relay with two and three devices of one account on one
// vault: heartbeats heard and acknowledged, the roster's view, a slot write after a spoiled access
// token, the resend interval counted in relay requests, and a device sealing under another key.
#include <gtest/gtest.h>

#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/drive/heartbeat/classify.hpp"
#include "features/sync/drive/heartbeat/publish.hpp"
#include "features/sync/drive/heartbeat/roster.hpp"
#include "../../run/two_devices.hpp"
#include "../heartbeat_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kCleared = "the integrity alarm CLEARED: every sibling is heard and no demand stands";

// One device's stores as the two heartbeat steps take them.
struct Seat {
  test::VaultRound& r;
  SharedRelayClient& relay;
  AccountStore& account;
  sync_protocol::Key32 attestation;
  DeviceRosterCache roster;
  sync_protocol::OsRandomBytes random;

  Result<void> publish(std::uint64_t now, bool succeeded = true) {
    const auto write = heartbeat_test::test_key(0x5c);
    return publish_heartbeat(PublishInputs{relay, r.sync, r.unlocked, account, r.state, attestation.view(), write.view(),
                                           test::kLocal, succeeded, now, r.clock, random});
  }
  Result<void> classify(std::uint64_t now) {
    return classify_heartbeats(ClassifyInputs{relay, r.sync, account, r.state, &roster, attestation.view(), test::kLocal,
                                              true, true, now, r.clock});
  }
  std::optional<IntegrityAlarm> alarm() {
    auto entry = r.state.read_vault(test::kLocal);
    return entry && *entry ? (*entry)->integrity : std::nullopt;
  }
};

struct RelayHeartbeat : ::testing::Test {
  two_devices::Devices devices;
  two_devices::PushDevice& b_device = devices.join();
  Seat a{devices.first, devices.first.d.shared, *devices.first.d.store, heartbeat_test::test_key(0x33), {}, {}};
  Seat b{devices.second->round, devices.second->seat.shared, *devices.second->seat.store,
         heartbeat_test::test_key(0x33), {}, {}};
  testing::LogCapture logs;

  std::size_t slot_writes() { return devices.first.d.requests_to("/devices/attest"); }
};

TEST_F(RelayHeartbeat, ASiblingsHeartbeatIsHeardAcknowledgedAndJudgedLevel) {
  ASSERT_TRUE(a.publish(kNow));
  ASSERT_TRUE(b.publish(kNow + 1));
  ASSERT_TRUE(b.r.state.set_integrity_alarm(test::kLocal, IntegrityAlarm{0, "old", 2}));
  ASSERT_TRUE(b.classify(kNow + 2));
  EXPECT_EQ(b.alarm(), std::nullopt);
  EXPECT_EQ(logs.count(kCleared), 1u);
  auto acks = b.r.state.sibling_acks();
  ASSERT_TRUE(acks && *acks);
  ASSERT_EQ((*acks)->acks.size(), 1u);
  EXPECT_EQ((*acks)->acks[0], (std::pair<ActorId, std::uint64_t>{devices.a.actor, kNow}));
  ASSERT_TRUE((*acks)->read_seq.has_value());
  auto roster = cached_device_roster(b.roster);
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->others.size(), 1u);
  EXPECT_EQ(roster->others[0].actor, device_actor_text(devices.a.actor));
  EXPECT_EQ(roster->others[0].last_heard_s, kNow);
  EXPECT_EQ(roster->others[0].agreement, DeviceAgreement::InAgreement);
  EXPECT_EQ(roster->refreshed_at_ms, (kNow + 2) * 1000);
  // B's next heartbeat carries the acknowledgement, which A then sees in the relay's slot.
  ASSERT_TRUE(b.publish(kNow + kHeartbeatResendSecs + 1));
  auto listed = with_locked_session<DevicesResponse>(a.relay, a.account, a.r.clock,
                                                     [](RelayClient& client) { return list_devices(client); });
  ASSERT_TRUE(listed);
  const auto entry = std::ranges::find(listed->devices, b_device.actor, &DeviceEntry::actor);
  ASSERT_NE(entry, listed->devices.end());
  auto heard = open_sibling_heartbeat(a.attestation.view(), *entry);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->registry_coordinates, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{devices.a.actor, kNow}}));
}

// The relay's put and read positions are one count of the account's slot writes: a sibling that
// checks in more often than this device has not read past this device's newest heartbeat.
TEST_F(RelayHeartbeat, ASiblingThatChecksInMoreOftenDoesNotLookLikeASuppressingRelay) {
  constexpr std::uint64_t R = kHeartbeatResendSecs + 1;
  ASSERT_TRUE(a.publish(kNow));
  for (std::uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.publish(kNow + 1 + i * R));
  }
  ASSERT_TRUE(b.classify(kNow + 3 * R + 2));  // B reads A's first heartbeat
  ASSERT_TRUE(a.publish(kNow + 3 * R + 3));   // A's second, after B's read
  ASSERT_TRUE(b.publish(kNow + 4 * R + 4));   // carries B's read position from before it
  auto last = a.r.state.last_attestation();
  ASSERT_TRUE(last && *last);
  auto acks = b.r.state.sibling_acks();
  ASSERT_TRUE(acks && *acks && (*acks)->read_seq);
  EXPECT_LT(*(*acks)->read_seq, (*last)->put_seq);
  ASSERT_TRUE(a.classify(kNow + 4 * R + 5));
  EXPECT_EQ(a.alarm(), std::nullopt);
  EXPECT_EQ(logs.count("the heartbeat-suppression leg caught the relay"), 0u);
}

TEST_F(RelayHeartbeat, UnchangedClaimsWriteTheSlotOncePerResendInterval) {
  ASSERT_TRUE(a.publish(kNow));
  ASSERT_TRUE(a.publish(kNow + 60));
  EXPECT_EQ(slot_writes(), 1u);
  ASSERT_TRUE(a.publish(kNow + 120, false));  // a failed round drops the vault: the claims differ
  EXPECT_EQ(slot_writes(), 2u);
  ASSERT_TRUE(a.publish(kNow + kHeartbeatResendSecs + 120, false));
  EXPECT_EQ(slot_writes(), 3u);
}

TEST_F(RelayHeartbeat, ASpoiledAccessTokenIsRefreshedOnceAndTheSlotWritten) {
  {
    auto client = b.relay.lock();
    ASSERT_TRUE(client);
    (*client)->access_token = "spoiled";
  }
  ASSERT_TRUE(b.publish(kNow));
  EXPECT_EQ(slot_writes(), 2u);  // refused once, then sent again after the refresh
  ASSERT_TRUE(a.publish(kNow));
  ASSERT_TRUE(a.classify(kNow + 1));
  auto acks = a.r.state.sibling_acks();
  ASSERT_TRUE(acks && *acks);
  EXPECT_EQ((*acks)->acks.size(), 1u);
}

TEST_F(RelayHeartbeat, AThirdDeviceUnderAnotherKeyIsListedButNotHeard) {
  two_devices::SecondDevice third(devices.first);
  Seat c{third.round, third.seat.shared, *third.seat.store, heartbeat_test::test_key(0x44), {}, {}};
  ASSERT_TRUE(a.publish(kNow));
  ASSERT_TRUE(c.publish(kNow));
  ASSERT_TRUE(b.publish(kNow));
  ASSERT_TRUE(b.classify(kNow + 1));
  auto roster = cached_device_roster(b.roster);
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->others.size(), 2u);
  for (const auto& view : roster->others) {
    SCOPED_TRACE(view.actor);
    const bool is_a = view.actor == device_actor_text(devices.a.actor);
    EXPECT_EQ(view.last_heard_s.has_value(), is_a);
    EXPECT_EQ(view.agreement.has_value(), is_a);
  }
  auto acks = b.r.state.sibling_acks();
  ASSERT_TRUE(acks && *acks);
  EXPECT_EQ((*acks)->acks.size(), 1u);
}

}  // namespace
}  // namespace tovel::sync
