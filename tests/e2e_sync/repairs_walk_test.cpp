// Repairs walked on two devices through the commands alone: a sync store gone to garbage is
// rebuilt on the same identity, and a vault whose key a forgotten-password reset left behind is
// reset onto a new root that the other device, asked first, rejoins. After each, both folders are
// the same byte for byte.
#include "e2e_sync/account_walk.hpp"

namespace tovel::sync::running {
namespace {

Folder notes() {
  return {{"Plan.md", "# Plan\n\nWritten on A before sync.\n"}, {"ideas/Later.md", "# Later\n\n- one\n- two\n"}};
}

// The account's row on the relay.
json::Value account_row(Road& road) {
  const auto rows = road.relay().rows("accounts");
  for (const auto& row : rows) {
    if (row.value("email", "") == kEmail) return row;
  }
  throw std::runtime_error("no account row: " + rows.dump());
}

// `d` is closed, the sync store of its vault (with the journal beside it) overwritten with
// garbage, and `d` started again and asked to rebuild it: the rebuild's reply.
json::Value rebuild_garbled_store(Device& d) {
  if (d.finish() != 0) throw std::runtime_error(d.name() + " did not close: " + d.child().standard_error());
  const auto store = d.root() / "data" / d.vault / "sync.db";
  if (!std::filesystem::exists(store)) throw std::runtime_error("no sync store at " + store.string());
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(store.string() + suffix);
  write_file(store, pseudo_bytes(64 * 1024, 139));
  d.start();
  (void)d.call("activate_vault", {{"id", d.vault}});
  return d.call("sync_rebuild_vault", {{"vaultId", d.vault}});
}

// Rounds on `d` until its first round on the copy it rejoined has ended: until then its status says
// it is recovering, though with nothing pending it reads "synced". That round comes before the next
// edit; an edit made before it would be a page of its own beside the joined one, left to a decision.
bool first_round_on_the_joined_copy(Device& d) {
  return rounds_until({&d}, [&] { return d.status()["recovering"] == false; });
}

TEST(RepairsWalk, AStoreOfGarbageIsRebuiltOnItsIdentityAndBroughtLevel) {
  TwoDevices two;
  auto& [road, a, b] = two;
  ASSERT_TRUE(two.brought_up(notes()));
  const auto roots_before = road.relay().rows("roots");

  EXPECT_EQ(rebuild_garbled_store(*b), json::Value("KeptIdentity"));
  EXPECT_TRUE(rounds_until({b.get()}, [&] { return b->state() == "synced" && same_folders(*a, *b); }))
      << describe(*b) << folder_difference(*a, *b);
  // The same root, handed over to a fresh generation.
  const auto roots_after = road.relay().rows("roots");
  ASSERT_EQ(roots_after.size(), 1u);
  EXPECT_EQ(roots_after[0]["root"], roots_before[0]["root"]);
  EXPECT_NE(roots_after[0]["generation"], roots_before[0]["generation"]);

  expect_clean_run(*a);
  // B's rounds before the rebuild meet the garbage.
  expect_clean_run(*b, {"file is not a database"});
}

// After B's rebuild handed the vault over to a fresh generation, A, asked what it would join,
// follows the hand-over, and edits cross both ways again.
TEST(RepairsFollowWalk, AHandOverIsFollowedByTheOtherDevice) {
  TwoDevices two;
  auto& [road, a, b] = two;
  ASSERT_TRUE(two.brought_up(notes()));
  ASSERT_EQ(rebuild_garbled_store(*b), json::Value("KeptIdentity"));
  ASSERT_TRUE(rounds_until({b.get()}, [&] { return b->state() == "synced"; })) << describe(*b);
  const auto roots_after = road.relay().rows("roots");
  ASSERT_EQ(roots_after.size(), 1u);

  const auto target = a->call("sync_rejoin_target", {{"vaultId", a->vault}});
  ASSERT_EQ(target.value("kind", ""), "ready") << target.dump();
  const std::string generation = target["target"].value("vault", "");
  EXPECT_EQ(generation, roots_after[0].value("generation", ""));
  EXPECT_EQ(a->call("sync_rejoin_vault", {{"vaultId", a->vault}, {"expected", generation}}), json::Value("Rejoined"));
  ASSERT_TRUE(first_round_on_the_joined_copy(*a)) << describe(*a);
  expect_level(*a, *b);
  a->save("Plan.md", "# Plan\n\nEdited on A after B rebuilt.\n");
  expect_level(*a, *b);
  EXPECT_EQ(testing::slurp(b->folder() / "Plan.md"), "# Plan\n\nEdited on A after B rebuilt.\n");
  b->save("ideas/Later.md", "# Later\n\n- one\n- two\n- three, from B\n");
  expect_level(*a, *b);
  EXPECT_EQ(testing::slurp(a->folder() / "ideas/Later.md"), "# Later\n\n- one\n- two\n- three, from B\n");
  expect_clean_run(*a);
  // B's rounds before the rebuild meet the garbage.
  expect_clean_run(*b, {"file is not a database"});
}

// B forgets the password and resets it by e-mail without the kit: its vault's key stays behind
// under the old password, so B resets the vault onto a new root; A signs in with the new password
// and, once it has looked at what it would join, rejoins the vault B made.
TEST(RepairsFollowWalk, AVaultResetOntoANewRootIsRejoinedByTheOtherDevice) {
  TwoDevices two;
  auto& [road, a, b] = two;
  ASSERT_TRUE(two.brought_up(notes()));
  const std::string old_vault_hex = b->vault_hex;

  (void)b->call("sync_reset_request", {{"email", kEmail}});
  const std::string code = account_row(road).value("reset_code", "");
  ASSERT_FALSE(code.empty());
  (void)b->call("sync_reset_complete",
                {{"email", kEmail}, {"token", code}, {"newPassword", kResetPassword}, {"deviceName", b->name()}});

  // Without the kit's words the reset leaves the old kit unopenable: a new one is minted and saved.
  EXPECT_EQ(b->call("sync_reset_mint_account_kit"), json::Value({{"minted", true}}));
  (void)b->call("sync_acknowledge_recovery_kit");
  EXPECT_EQ(b->call("sync_reset_vault", {{"vaultId", b->vault}}), json::Value(nullptr));
  b->save("Plan.md", "# Plan\n\nWritten on B after the reset.\n");
  ASSERT_TRUE(rounds_until({b.get()}, [&] { return b->state() == "synced"; })) << describe(*b);
  // The relay now holds the vault B made beside the one A still syncs.
  const auto vaults = road.relay().rows("vaults");
  std::string new_vault_hex;
  for (const auto& v : vaults) {
    if (v.value("vault", "") != old_vault_hex) new_vault_hex = v.value("vault", "");
  }
  ASSERT_FALSE(new_vault_hex.empty()) << vaults.dump();

  sign_in_with(*a, kResetPassword);
  a->settle_rounds();
  const auto target = a->call("sync_rejoin_target", {{"vaultId", a->vault}});
  ASSERT_EQ(target.value("kind", ""), "ready") << target.dump();
  EXPECT_EQ(target["target"].value("vault", ""), new_vault_hex) << target.dump();
  EXPECT_EQ(a->call("sync_rejoin_vault", {{"vaultId", a->vault}, {"expected", new_vault_hex}}),
            json::Value("Rejoined"));
  ASSERT_TRUE(first_round_on_the_joined_copy(*a)) << describe(*a);
  expect_level(*a, *b);
  EXPECT_EQ(testing::slurp(a->folder() / "Plan.md"), "# Plan\n\nWritten on B after the reset.\n");
  a->save("ideas/Later.md", "# Later\n\n- one\n- two\n- three, from A on the new root\n");
  expect_level(*a, *b);
  // The reset without the kit leaves the old root and the old kit sealed under the old password:
  // each sign-in under the reset password finds them unopenable, and A's cover of its old root
  // under the new kit cannot open it, until A follows the new root.
  for (Device* d : {a.get(), b.get()}) {
    expect_clean_run(*d, {"adopting a re-wrapped key at sign-in failed",
                          "the relay's recovery-kit record does not open under this account's master password",
                          "this vault's root key does not open under the account key"});
  }
}

}  // namespace
}  // namespace tovel::sync::running
