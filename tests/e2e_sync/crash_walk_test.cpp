// Computers switched off in the middle of a step, at a request the relay holds until the device
// is killed: started again on the same folders, the same step repeated finishes, and the notes on
// both devices end the same, byte for byte.
#include "e2e_sync/account_walk.hpp"

namespace tovel::sync::running {
namespace {

constexpr std::string_view kNewPassword = "a longer horse staple battery";

Folder plan() { return {{"Plan.md", "# Plan\n\nWritten on A before sync.\n"}}; }

// The roots the relay holds for the account.
std::size_t relay_roots(Road& road) { return road.relay().rows("roots").size(); }

// The first enable is killed once the root is published and while the vault's binding to it is
// on its way, before the device wrote the identity; enabling again leaves one root, and a second
// device recovers the notes.
TEST(CrashWalk, AnEnableKilledAfterTheRootPublishFinishesWhenRepeated) {
  Road road;
  auto a = road.device("device A");
  road.sign_in(*a);
  a->vault = a->call("create_vault", {{"path", a->folder().string()}}).value("id", "");
  ASSERT_FALSE(a->vault.empty());
  for (const auto& [path, bytes] : plan()) write_file(a->folder() / path, bytes);
  (void)a->call("activate_vault", {{"id", a->vault}});
  // The account's first enable only mints the kit; the one after its acknowledgement publishes.
  if ((*a->answer("sync_enable_vault", {{"vaultId", a->vault}}))["ok"] != true) {
    (void)a->call("sync_acknowledge_recovery_kit");
  }
  ASSERT_EQ(relay_roots(road), 0u);

  std::optional<test_relay::LogEntry> held;
  ASSERT_TRUE(crash_at_request(road, *a, {"PUT", "/vaults/*"}, "sync_enable_vault", {{"vaultId", a->vault}}, &held));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->target.ends_with("/root")) << held->target;
  ASSERT_EQ(relay_roots(road), 1u) << "the root was published before the kill";

  (void)a->call("activate_vault", {{"id", a->vault}});
  (void)a->call("sync_enable_vault", {{"vaultId", a->vault}});
  ASSERT_TRUE(rounds_until({a.get()}, [&] { return a->state() == "synced"; })) << describe(*a);
  EXPECT_EQ(relay_roots(road), 1u) << road.relay().rows("roots").dump();

  auto b = road.device("device B");
  road.sign_in(*b);
  road.recover_only_vault(*b);
  expect_level(*a, *b);
  EXPECT_EQ(read_folder(b->folder()).at("Plan.md"), plan().at("Plan.md"));
  expect_clean_run(*a);
  expect_clean_run(*b);
}

// Start over on B is killed at its sign-out, the first relay request after B's sync store was
// deleted; started again, start over runs to its end, and B can sign in and recover the notes.
TEST(CrashWalk, AStartOverKilledAfterTheStoreWentAnswersCompleteWhenRepeated) {
  TwoDevices two;
  auto& [road, a, b] = two;
  ASSERT_TRUE(two.brought_up(plan()));
  const auto store = b->root() / "data" / b->vault / "sync.db";
  ASSERT_TRUE(std::filesystem::exists(store));

  ASSERT_TRUE(crash_at_request(road, *b, {"POST", "/auth/logout"}, "sync_start_over"));
  EXPECT_FALSE(std::filesystem::exists(store)) << "the store went before the sign-out";
  EXPECT_EQ(b->call("sync_start_over"), json::Value("Complete"));
  EXPECT_FALSE(std::filesystem::exists(store));

  // Signed in again, B recovers the vault into a folder beside the old one.
  road.sign_in(*b);
  const auto remote = b->call("sync_list_remote_vaults")["vaults"];
  ASSERT_EQ(remote.size(), 1u) << remote.dump();
  const auto again = b->root() / "home" / "notes again";
  const auto recovered = b->call("sync_recover_vault", {{"vaultHex", remote[0].value("vault", "")},
                                                        {"destPath", again.string()},
                                                        {"freshCopy", false}});
  b->vault = recovered.value("id", "");
  ASSERT_FALSE(b->vault.empty()) << recovered.dump();
  (void)b->call("activate_vault", {{"id", b->vault}});
  EXPECT_TRUE(rounds_until({b.get()}, [&] {
    return b->state() == "synced" && read_folder(again) == read_folder(a->folder());
  })) << describe(*b);
  expect_clean_run(*a);
  // The held sign-out went through: the killed run's session is gone when B starts again.
  expect_clean_run(*b, {"op=refresh fault=terminal"});
}

// A password change on A is killed while the relay flips the credential; started again, A signs
// in with the new password, its keys open under it, and B, signed in again with the new password,
// syncs on with A.
TEST(CrashWalk, APasswordChangeKilledAtTheFlipOpensEveryKeyUnderTheNewPassword) {
  TwoDevices two;
  auto& [road, a, b] = two;
  ASSERT_TRUE(two.brought_up(plan()));

  ASSERT_TRUE(crash_at_request(road, *a, {"POST", "/auth/change-password"}, "sync_change_master_password",
                               {{"oldPassword", kPassword}, {"newPassword", kNewPassword}}));
  (void)a->call("activate_vault", {{"id", a->vault}});
  const auto old_password =
      a->answer("sync_login", {{"email", kEmail}, {"masterPassword", kPassword}, {"deviceName", a->name()}});
  EXPECT_NE((*old_password)["ok"], true) << "the relay took the new credential: " << old_password->dump();
  sign_in_with(*a, kNewPassword);
  a->save("Plan.md", "# Plan\n\nEdited on A after the change.\n");
  ASSERT_TRUE(rounds_until({a.get()}, [&] { return a->state() == "synced"; })) << describe(*a);
  // The kit seed opens under the new password as well.
  EXPECT_EQ(a->call("sync_reveal_recovery_kit").size(), 24u);

  // The flip ended B's session with the old credential: B signs in again with the new password.
  sign_in_with(*b, kNewPassword);
  expect_level(*a, *b);
  EXPECT_EQ(testing::slurp(b->folder() / "Plan.md"), "# Plan\n\nEdited on A after the change.\n");
  b->save("Plan.md", "# Plan\n\nAnd then on B.\n");
  expect_level(*a, *b);
  EXPECT_EQ(testing::slurp(a->folder() / "Plan.md"), "# Plan\n\nAnd then on B.\n");
  // A's rounds between the restart and the sign-in see the relay's roots under the new password
  // before A finished its own change, and the old password is refused once.
  expect_clean_run(*a, {"the password was changed on another device", "op=login fault=terminal"});
  expect_clean_run(*b, {"could not settle this root's recovery-kit wrap while adopting the re-wrapped root"});
}

}  // namespace
}  // namespace tovel::sync::running
