// A change left open on this device, settled when the user signs in or unlocks: which password and
// which stop finish it, which leave it open, and the change let go when the account already moved
// to its password.
#include <gtest/gtest.h>

#include "features/sync/password_change/settle.hpp"
#include "support/log_capture.hpp"
#include "change_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Runs the change on `d` until the given step's `occurrence`-th time, then reads the stores again.
void stop_change_at(ChangeDevice& d, ChangeStep step, int occurrence) {
  ASSERT_FALSE(run_password_change(d.change_stopping_at(step, occurrence)));
  d.reopen();
}

TEST(SettlePasswordChange, OnlyTheNewPasswordAfterTheFlipFinishesAnOpenChange) {
  struct Case {
    const char* name;
    ChangeStep step;
    int occurrence;
    bool kit;
    bool at_sign_in;
    bool new_password;
    bool finished;
  };
  // Two vaults: the second put is the last step before the flip.
  const Case cases[] = {
      {"unlock, old password, before the flip", ChangeStep::RowPut, 2, true, false, false, false},
      {"unlock, old password, after the flip", ChangeStep::FlipAnswered, 1, true, false, false, false},
      {"unlock, new password, all put, kit", ChangeStep::RowPut, 2, true, false, true, false},
      {"unlock, new password, all put, no kit", ChangeStep::RowPut, 2, false, false, true, false},
      {"unlock, new password, one row not put", ChangeStep::RowPut, 1, true, false, true, false},
      {"sign-in, new password, one row not put", ChangeStep::RowPut, 1, false, true, true, false},
      {"unlock, new password, after the flip, kit", ChangeStep::FlipAnswered, 1, true, false, true, true},
      {"sign-in, new password, after the flip, kit", ChangeStep::FlipAnswered, 1, true, true, true, true},
      {"sign-in, new password, after the flip, no kit", ChangeStep::FlipAnswered, 1, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeDevice d({"a", "b"});
    d.synced_vault("a", 1);
    d.synced_vault("b", 2);
    if (c.kit) {
      const RecoveryKitRow kit = d.kit_row(key_of(0x70), 1, true);
      d.set_relay_kit(kit.wrapped_seed, 1);
      d.install_kit(kit);
    }
    stop_change_at(d, c.step, c.occurrence);
    const AccountCredential& entered = c.new_password ? d.new_keys : d.old_keys;
    auto settled = settle_password_change_at_sign_in(d.settle_input(entered, c.at_sign_in));
    ASSERT_TRUE(settled) << settled.error().message();

    EXPECT_EQ(d.change_open(), !c.finished);
    const Key32& expected = c.finished ? d.new_keys.wrapping_key : d.old_keys.wrapping_key;
    for (auto [id, root] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
      const auto held = vault_root(*d.store, id).value();
      const auto dek = d.stores->wrapped_dek(id).value();
      EXPECT_TRUE(open_wrapped_root(expected, held->root, held->wrapped_root)) << id;
      EXPECT_TRUE(open_wrapped_dek(expected, held->generation, *dek)) << id;
    }
    if (c.finished) {
      EXPECT_EQ(kdf_version(*d.store).value(), std::optional<std::uint8_t>(1));
      if (c.kit) {
        EXPECT_EQ(d.kit()->kit_generation, 2u);
        EXPECT_TRUE(open_kit_seed(d.new_keys.wrapping_key, 2, d.kit()->wrapped_seed));
      }
    }
  }
}

// A round run while the change was open takes the relay's re-wrapped roots for a change made
// elsewhere; the settling names the vaults whose flag that leaves wrong, and only once the
// change is finished.
TEST(SettlePasswordChange, AFinishedChangeNamesTheVaultsItReWrapped) {
  struct Case {
    const char* name;
    bool change_stopped;
    bool new_password;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"stopped after the flip, new password", true, true, {"a", "b"}},
      {"stopped after the flip, old password", true, false, {}},
      {"no open change", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeDevice d({"a", "b"});
    d.synced_vault("a", 1);
    d.synced_vault("b", 2);
    if (c.change_stopped) stop_change_at(d, ChangeStep::FlipAnswered, 1);
    auto named = settle_password_change_naming_vaults(d.settle_input(c.new_password ? d.new_keys : d.old_keys, true));
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(*named, c.named);
    EXPECT_EQ(d.change_open(), c.change_stopped && !c.new_password);
  }
}

TEST(SettlePasswordChange, ASignInLetsTheChangeGoWhenTheAccountAlreadyMovedToItsPassword) {
  ChangeDevice d({"a"});
  d.synced_vault("a", 1);
  const RecoveryKitRow kit = d.kit_row(key_of(0x70), 1, true);
  d.set_relay_kit(kit.wrapped_seed, 1);
  d.install_kit(kit);
  stop_change_at(d, ChangeStep::KitStaged, 1);
  ASSERT_TRUE(d.kit()->new_wrapped_seed);
  // Another device changed to the same password and put a kit of its own under it.
  d.set_relay_kit(*wrap_kit_seed(d.new_keys.wrapping_key, 2, key_of(0x71), d.random), 2);

  testing::LogCapture logs;
  auto settled = settle_password_change_at_sign_in(d.settle_input(d.new_keys, true));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(logs.count("the account already holds this device's unfinished password change's password; letting the "
                       "change go"),
            1u);
  EXPECT_FALSE(d.change_open());
  EXPECT_EQ(kdf_version(*d.store).value(), std::optional<std::uint8_t>(1));
  const auto unstaged = d.kit().value();
  EXPECT_FALSE(unstaged.new_wrapped_seed);
  EXPECT_FALSE(unstaged.key_epoch);
  EXPECT_EQ(unstaged.wrapped_seed, kit.wrapped_seed);
}

TEST(ResumePasswordChange, WithoutAKitOnlyASignInMayFinish) {
  ChangeDevice d;
  for (bool at_sign_in : {false, true}) {
    EXPECT_EQ(resume_password_change(d.shared, *d.store, d.new_keys.wrapping_key, at_sign_in), at_sign_in);
  }
  // A kit with no staged seed: its current seed must open under the key.
  d.install_kit(d.kit_row(key_of(0x70), 1, true));
  EXPECT_EQ(resume_password_change(d.shared, *d.store, d.old_keys.wrapping_key, false), true);
  EXPECT_EQ(resume_password_change(d.shared, *d.store, d.new_keys.wrapping_key, true), false);
}

}  // namespace
}  // namespace tovel::sync
