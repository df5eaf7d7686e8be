// The forked relay end to end: once both devices are in step the relay serves B an older copy of
// the vault while A adds notes; B's rounds and heartbeat steps raise the withheld-frames alarm
// against A, and clear it once the relay serves the live vault again. With undone work of its own
// B logs the barred verdict instead.
#include <gtest/gtest.h>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/drive/heartbeat/classify.hpp"
#include "features/sync/drive/heartbeat/publish.hpp"
#include "../../run/two_devices.hpp"
#include "../heartbeat_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kFired = "the integrity alarm FIRED: the vault is forked against a sibling";
constexpr std::string_view kCleared = "the integrity alarm CLEARED: every sibling is heard and no demand stands";
constexpr std::string_view kBarred = "a relay verdict is barred by this device's own undone work";

// A round as the loop runs it, with the heartbeat due, then both heartbeat steps.
struct Synced {
  two_devices::PushDevice& device;
  SharedRelayClient& relay;
  AccountStore& account;
  sync_protocol::Key32 attestation = heartbeat_test::test_key(0x33);
  sync_protocol::OsRandomBytes random;
  // A page this device could not finish, put back into its failure set after each round.
  std::optional<PageId> undone;

  void sync_once() {
    auto& r = device.r;
    auto entered = r.enter(true);
    const bool succeeded = entered.has_value() && !r.entry().last_error_message;
    if (undone && !note_failure(r.sync, test::kLocal, *undone)) throw std::runtime_error("note failure");
    auto marks = r.state.take_heartbeat_marks(test::kLocal);
    if (!marks) throw std::runtime_error(marks.error().message());
    const std::uint64_t now = unix_now_secs(r.clock);
    const auto write = heartbeat_test::test_key(0x5c);
    if (auto p = publish_heartbeat(PublishInputs{relay, r.sync, r.unlocked, account, r.state, attestation.view(),
                                                 write.view(), test::kLocal, succeeded, now, r.clock, random});
        !p) {
      throw std::runtime_error("publish: " + p.error().message());
    }
    if (auto c = classify_heartbeats(ClassifyInputs{relay, r.sync, account, r.state, nullptr, attestation.view(),
                                                    test::kLocal, succeeded && marks->first, marks->second, now,
                                                    r.clock});
        !c) {
      throw std::runtime_error("classify: " + c.error().message());
    }
    r.clock.advance(std::chrono::seconds(5));
  }
  std::optional<IntegrityAlarm> alarm() {
    auto entry = device.r.state.read_vault(test::kLocal);
    return entry && *entry ? (*entry)->integrity : std::nullopt;
  }
};

struct Fork : ::testing::Test {
  two_devices::Devices devices;
  two_devices::PushDevice& b_device = devices.join();
  Synced a{devices.a, devices.first.d.shared, *devices.first.d.store};
  Synced b{b_device, devices.second->seat.shared, *devices.second->seat.store};
  testing::LogCapture logs;

  void fork(bool on) {
    json::Value fork = nullptr;
    if (on) fork = {{"vault", sync_protocol::encode_hex16(devices.a.r.vault)}, {"actor", b_device.actor}};
    devices.first.d.relay.control("POST", "/control/sync-pages", {{"fork", fork}});
  }
  void in_step() {
    devices.a.notes.create("first.md", "# First\n");
    a.sync_once();
    b.sync_once();
    a.sync_once();
    b.sync_once();
    ASSERT_EQ(b_device.notes.read("first.md"), "# First\n");
  }
};

TEST_F(Fork, TheWithheldFramesAlarmFiresAgainstTheSiblingAndClearsOnceServedTheLiveVault) {
  in_step();
  fork(true);
  devices.a.notes.create("second.md", "# Second\n");
  devices.a.notes.create("third.md", "# Third\n");
  a.sync_once();
  std::size_t fired_at = 0;
  for (std::size_t round = 1; round <= 4 && !b.alarm(); ++round) {
    b.sync_once();
    fired_at = round;
  }
  EXPECT_EQ(logs.count("machine=registry-stream transition=armed"), 1u) << logs.text();
  ASSERT_TRUE(b.alarm()) << logs.text();
  EXPECT_EQ(b.alarm()->kind, static_cast<std::uint8_t>(IntegrityCause::WithheldFrames));
  // Each new note is one registry frame of A's that B's copy lacks.
  EXPECT_EQ(b.alarm()->missing, 2u);
  EXPECT_EQ(b.alarm()->text, "this device");  // A's label on the relay
  EXPECT_EQ(fired_at, 4u);
  EXPECT_EQ(logs.count(kFired), 1u);

  fork(false);
  for (int round = 0; round < 3 && b.alarm(); ++round) b.sync_once();
  EXPECT_EQ(b_device.notes.read("second.md"), "# Second\n");
  EXPECT_EQ(b_device.notes.read("third.md"), "# Third\n");
  EXPECT_EQ(b.alarm(), std::nullopt) << logs.text();
  EXPECT_EQ(logs.count(kCleared), 1u);
}

TEST_F(Fork, UndoneWorkOfItsOwnBarsTheVerdict) {
  in_step();
  fork(true);
  devices.a.notes.create("second.md", "# Second\n");
  a.sync_once();
  b.undone = b_device.page("first.md");
  for (int round = 0; round < 4; ++round) b.sync_once();
  EXPECT_EQ(b.alarm(), std::nullopt);
  EXPECT_EQ(logs.count(kFired), 0u);
  const auto barred = logs.matching(kBarred);
  ASSERT_EQ(barred.size(), 1u) << logs.text();
  EXPECT_NE(barred[0].find("cause=WithheldFrames"), std::string::npos) << barred[0];
  EXPECT_NE(barred[0].find("local_failures=1"), std::string::npos) << barred[0];
  EXPECT_NE(barred[0].find("leg=registry-stream"), std::string::npos) << barred[0];
}

}  // namespace
}  // namespace tovel::sync
