// Registry frames never stay behind: a device's new, renamed and deleted notes reach the relay's
// registry stream through the registry lane and the round's batch push even when the first push
// fails past the runner's re-issues, each exactly once, and a second device applies all three.
#include <gtest/gtest.h>

#include <deque>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/fs/paths.hpp"
#include "relay_hex.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../batch_round/relay_device.hpp"
#include "../registry/registry_rig.hpp"

namespace tovel::sync {
namespace {

using sync_testing::reg_of;
using sync_testing::Rig;
using test_relay::TestRelay;
using tovel::testing::TempDir;

constexpr std::uint64_t kOwn = sync_testing::kOwnActor;
constexpr std::uint64_t kOther = sync_testing::kPeer;

// One device's relay session and round, on a clock of its own.
struct Session {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice device;
  RelayVaultContext& context = device.context;

  Session(TestRelay& relay, std::int64_t account, std::uint64_t actor) : device(relay, account, actor, clock) {}
};

void store_register(Rig& rig, const PageRegister& reg) {
  const Bytes bytes = sync_protocol::encode_page_register(reg);
  auto r = rig.db.write(sync_testing::kVault, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto w = upsert_register_row(conn, reg.path, bytes); !w) return w;
    return upsert_registry_row(conn, reg.path, reg.page);
  });
  ASSERT_TRUE(r) << r.error().message();
}

TEST(RegistryLane, FramesOfAFailedPushReachTheRelayOnceEachAndASecondDeviceAppliesThem) {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  const std::int64_t account = relay.create_account("a@example.com").id;
  Session a_session(relay, account, kOwn);
  Session b_session(relay, account, kOther);

  Rig a;
  RegistryState state = a.restore();
  // The device knew r1.md and x.md; a note is created, r1.md renamed to r2.md and x.md deleted.
  const PageRegister created = reg_of("n.md", 5, {300, 0}, kOwn);
  const PageRegister renamed = reg_of("r2.md", 6, {300, 0}, kOwn);
  const PageRegister deleted = reg_of("x.md", 7, {300, 0}, kOwn, true);
  state.registers.insert_if_newer(reg_of("r1.md", 6, {100, 0}, kOwn));
  state.registers.insert_if_newer(reg_of("x.md", 7, {100, 0}, kOwn));
  for (const PageRegister& reg : {created, renamed, deleted}) store_register(a, reg);

  // The round's own batch push: armed at the registry, withheld pushes absorbed.
  LateEffects effects;
  BatchRegistryPusher pusher(page_batch_registry_push(a_session.context, a.db, sync_testing::kVault, a.vault_id,
                                                      PushRegistry{state, a.key(), a.random}, effects),
                             0);
  std::deque<std::uint64_t> journal;
  for (int i = 0; i < 8; ++i) {
    relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "answer"}, {"status", 503}, {"body", "{}"}});
  }
  auto failed = journaled_registry_frames(pusher, a.db, sync_testing::kVault, kOwn, a.key(), journal, state, a.random);
  ASSERT_FALSE(failed);
  std::size_t attempts = 0;
  for (const auto& e : relay.log()) attempts += e.method == "POST" && e.target == "/sync" ? 1 : 0;
  EXPECT_EQ(attempts, 4u);  // the first try and the runner's three re-issues, all answered 503
  EXPECT_EQ(journal, (std::deque<std::uint64_t>{1, 2, 3}));
  relay.control("DELETE", "/control/faults");

  ASSERT_TRUE(journaled_registry_frames(pusher, a.db, sync_testing::kVault, kOwn, a.key(), journal, state, a.random));
  EXPECT_TRUE(journal.empty());
  // Nothing is left to ship: a third call pushes nothing.
  const std::size_t sent = relay.log().size();
  ASSERT_TRUE(journaled_registry_frames(pusher, a.db, sync_testing::kVault, kOwn, a.key(), journal, state, a.random));
  EXPECT_EQ(relay.log().size(), sent);

  // The relay's registry stream holds each frame once.
  std::string registry_hex(32, '0');
  const std::string vault_hex = sync_testing::hex_text(a.vault_id);
  const json::Value held = relay.control("GET", "/control/sync-pages?vault=" + vault_hex);
  std::vector<std::uint64_t> seqs;
  for (const auto& page : held["pages"]) {
    if (page["page"] != registry_hex) continue;
    for (const auto& f : page["frames"]) {
      EXPECT_EQ(f["actor"], kOwn);
      seqs.push_back(f["seq"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));

  // The second device reads the registry stream and applies all three.
  Rig b;
  auto b_state = restore_registry_frames(b.db, sync_testing::kVault, b.vault_id, b.vault.path(), kOther, b.key());
  ASSERT_TRUE(b_state) << b_state.error().message();
  batch::BatchRequest ask;
  ask.vault = b.vault_id;
  ask.mode.value = batch::BatchMode::Targeted{};
  ask.pages.push_back(batch::PageRequest{.page = sync_protocol::kRegistryPageId, .have = VersionVector{}});
  auto answer = post_sync_batch(b_session.context, ask);
  ASSERT_TRUE(answer) << answer.error().message();
  auto result = find_page_result(answer->pages, sync_protocol::kRegistryPageId);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->get().download.size(), 3u);
  auto applied = apply_registry_frames(*b_state, b.db, sync_testing::kVault, b.key(), result->get().download, b.random);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(b.register_at("n.md"), created);
  EXPECT_EQ(b.register_at("r2.md"), renamed);
  ASSERT_TRUE(b.register_at("x.md"));
  EXPECT_TRUE(b.register_at("x.md")->deleted);
}

}  // namespace
}  // namespace tovel::sync
