// The password, changed on one device and forgotten on the other: B's old password is answered as
// changed elsewhere and the new one unlocks it; a reset by e-mail on B, with the kit's words,
// reopens B's vault and A signs in with the reset password. Both devices keep syncing.
#include "e2e_sync/account_walk.hpp"

namespace tovel::sync::running {
namespace {

TEST(PasswordWalk, ChangedOnAIsRefusedOnBUnderTheOldPasswordAndUnlocksUnderTheNew) {
  AccountWalk walk;
  walk.bring_up();
  if (HasFatalFailure()) return;
  const json::Value change = {{"oldPassword", kPassword}, {"newPassword", kChangedPassword}};
  ASSERT_TRUE(walk.a->call("sync_change_master_password", change).is_null());
  walk.passwords.push_back(kChangedPassword);
  walk.edits_converge({walk.a.get()}, "After the change");

  // A running B looks at the relay's root again only a day after its last look, so B is started
  // again, as the next time it is used. It starts locked; the old password still opens what B holds
  // (nothing has told B yet), and the round it then runs finds that the relay's root no longer
  // opens under that password.
  ASSERT_EQ(walk.b->finish(), 0) << walk.b->child().standard_error();
  walk.b->start();
  (void)walk.b->call("activate_vault", {{"id", walk.b->vault}});
  EXPECT_EQ(walk.b->state(), "locked");
  const auto first = walk.b->call("sync_unlock", {{"masterPassword", kPassword}});
  EXPECT_EQ(first["verified"], true) << first.dump();
  ASSERT_TRUE(rounds_until({walk.b.get()}, [&] { return walk.b->status()["password_changed_elsewhere"] == true; }))
      << describe(*walk.b);

  const auto old = walk.b->answer("sync_unlock", {{"masterPassword", kPassword}});
  EXPECT_TRUE(refused_with(old, "that password was changed on another device. Enter the new one to unlock"))
      << said(old);
  const auto unlocked = walk.b->call("sync_unlock", {{"masterPassword", kChangedPassword}});
  EXPECT_EQ(unlocked["verified"], true) << unlocked.dump();
  walk.edits_converge({walk.b.get(), walk.a.get()}, "Unlocked under the new password");
  walk.expect_no_secrets_and_finish();
}

TEST(PasswordWalk, ForgottenAndResetByMailOnBWithTheKitWordsThenASignsInUnderTheReset) {
  AccountWalk walk;
  walk.bring_up();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(walk.b->call("sync_reset_request", {{"email", kEmail}}).is_null());
  const auto code = walk.road.mailed(kEmail, "reset");
  ASSERT_TRUE(walk.b->call("sync_reset_complete", {{"email", kEmail},
                                                   {"token", code},
                                                   {"newPassword", kResetPassword},
                                                   {"deviceName", walk.b->name()}})
                  .is_null());
  walk.passwords.push_back(kResetPassword);
  json::Value words = json::Value::array();
  for (const auto& word : walk.words) words.push_back(word);
  EXPECT_EQ(walk.b->call("sync_reset_with_kit_words", {{"words", words}}),
            json::Value({{"reopened", 1}, {"unopenable", 0}}));

  ASSERT_TRUE(walk.a->call("sync_login", AccountWalk::sign_in_args(*walk.a, kResetPassword)).is_null());
  walk.edits_converge({walk.a.get(), walk.b.get()}, "After the reset");
  walk.expect_no_secrets_and_finish();
}

}  // namespace
}  // namespace tovel::sync::running
