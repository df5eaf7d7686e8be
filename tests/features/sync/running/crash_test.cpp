// Computers switched off in the middle: A is killed while it uploads a 20 MiB recording and,
// started again on its data root, sends only the parts it had not recorded as sent; B gets the
// recording whole. Then the relay is killed during B's round and started again on its file and
// port: B's status tells of the failed round, then of the next one that went through.
#include "features/sync/drive/assets/transfer.hpp"
#include "features/sync/running/road.hpp"

#include <algorithm>

namespace tovel::sync::running {
namespace {

// The offsets of the asset parts in `log` from entry `from` on (PUTs to ".../part?token=…&offset=<n>").
std::vector<std::uint64_t> part_offsets(const std::vector<test_relay::LogEntry>& log, std::size_t from = 0) {
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = from; i < log.size(); ++i) {
    const auto& entry = log[i];
    if (entry.method != "PUT" || entry.target.find("/part?") == std::string::npos) continue;
    const auto at = entry.target.find("offset=");
    if (at == std::string::npos) continue;
    offsets.push_back(std::stoull(entry.target.substr(at + 7)));
  }
  return offsets;
}

Folder small_vault() {
  return {{"first.md", "# First\n\nOn A before sync.\n"}, {"second.md", "# Second\n\nAlso on A.\n"}};
}

TEST(SyncSwitchedOff, KilledUploadResumesWhereItStoppedAndARestartedRelayIsReachedAgain) {
  Road road;
  auto a = road.device("device A");
  auto b = road.device("device B");
  ASSERT_TRUE(bring_up(road, *a, *b, small_vault())) << describe(*a) << describe(*b);
  const std::string parts_path = "/vaults/" + b->vault_hex + "/assets/*";

  // A's upload is held at its eleventh part and A is killed there.
  // The recording is written beside the vault and moved in whole, as a recorder finishing it would:
  // written in place on a busy machine, a round could start on half of it and upload that.
  const std::string recording = pseudo_bytes(20 * 1024 * 1024, 20);
  write_file(a->root() / "long.m4a", recording);
  std::filesystem::create_directories(a->folder() / "recordings");
  std::filesystem::rename(a->root() / "long.m4a", a->folder() / "recordings" / "long.m4a");
  const std::size_t before_upload = road.relay().log().size();
  constexpr int kHeldPart = 10;
  auto hold = road.relay().hold("PUT", parts_path);
  (void)a->call("sync_vault", {{"vaultId", a->vault}});
  for (int part = 0; part < kHeldPart; ++part) {
    ASSERT_EQ(road.relay().wait_held(hold), "held") << "part " << part;
    // The next part is caught before this one is let through.
    const auto next = road.relay().hold("PUT", parts_path);
    road.relay().release(hold);
    hold = next;
  }
  ASSERT_EQ(road.relay().wait_held(hold), "held");
  a->kill();
  road.relay().release(hold);
  const auto log_at_kill = road.relay().log();
  const auto before = part_offsets(log_at_kill, before_upload);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(kHeldPart + 1));

  a->start();
  (void)a->call("activate_vault", {{"id", a->vault}});
  ASSERT_TRUE(rounds_until({a.get(), b.get()}, [&] {
    return read_folder(b->folder()).contains("recordings/long.m4a") && same_folders(*a, *b) && both_synced(*a, *b);
  })) << describe(*a) << describe(*b);
  EXPECT_EQ(testing::slurp(b->folder() / "recordings" / "long.m4a"), recording);
  // The parts A had recorded as sent before it was killed are not sent again.
  const auto after = part_offsets(road.relay().log(), log_at_kill.size());
  ASSERT_FALSE(after.empty());
  EXPECT_GE(*std::min_element(after.begin(), after.end()), kAssetStoreSpan);
  // And between them the two runs sent every part of the sealed recording.
  std::set<std::uint64_t> sent(before.begin(), before.end());
  sent.insert(after.begin(), after.end());
  const std::uint64_t parts = recording.size() / kAssetPartSize + 1;
  EXPECT_EQ(sent.size(), parts);
  EXPECT_EQ(*sent.rbegin(), (parts - 1) * kAssetPartSize);
  EXPECT_EQ(a->finish(), 0) << a->child().standard_error();

  // The relay is killed while B's round waits on it, then started again on its file and port.
  EXPECT_EQ(b->reachability(), "online");
  // The hold is armed first: a save may start a round of its own.
  b->settle_rounds();
  hold = road.relay().hold("POST", "/sync");
  b->save("first.md", "# First\n\nEdited on B while the relay went away.\n");
  (void)b->call("sync_vault", {{"vaultId", b->vault}});
  ASSERT_EQ(road.relay().wait_held(hold), "held");
  road.kill_relay();
  const auto failed = b->next_round(std::chrono::seconds(90));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "round-error");
  EXPECT_EQ(b->state(), "error");
  EXPECT_EQ(b->reachability(), "relay-unreachable");
  road.restart_relay();
  ASSERT_TRUE(rounds_until({b.get()}, [&] { return b->state() == "synced"; })) << describe(*b);
  EXPECT_EQ(b->reachability(), "online");

  EXPECT_EQ(b->finish(), 0) << b->child().standard_error();
  expect_clean_run(*a);
  // The round the relay was killed in failed, and said so.
  expect_clean_run(*b, {"relay transport failure", "relay request failed", "scheduled sync round failed",
                        "background activity failed"});
}

}  // namespace
}  // namespace tovel::sync::running
