// The whole master-password change on one device against the loopback relay: what the sweep
// carries over or refuses, the staged state a repeated request continues from, a take-over by
// another device's change, and a stop after every durable step with the stores read again.
#include <gtest/gtest.h>

#include "features/sync/db/connection.hpp"
#include "support/log_capture.hpp"
#include "change_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(RunPasswordChange, NothingSyncedFlipsWithANullKitSeedAndCloses) {
  ChangeDevice d;
  auto done = run_password_change(d.change());
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(d.requests("POST", "/account/key-epoch/begin").size(), 1u);
  const auto flips = d.requests("POST", "/auth/change-password");
  ASSERT_EQ(flips.size(), 1u);
  const auto verifier = account_verifier(d.new_keys.wrapping_key.view(), d.origin);
  EXPECT_EQ(flips[0].body, R"({"old_auth_hash":")" + hex(d.old_keys.auth_hash.view()) + R"(","new_auth_hash":")" +
                               hex(d.new_keys.auth_hash.view()) +
                               R"(","retune":false,"kit_seed":null,"account_verifier":)" + numbers(verifier) + "}");
  EXPECT_EQ(test_relay::find_header(flips[0].headers, "tovel-key-epoch"), std::to_string(account_key_epoch(*d.store).value()));
  EXPECT_EQ(kdf_version(*d.store).value(), std::optional<std::uint8_t>(1));
  EXPECT_FALSE(d.change_open());
  EXPECT_EQ(d.relay_auth_hash(), hex(d.new_keys.auth_hash.view()));
}

TEST(RunPasswordChange, SyncedVaultsAndTheKitEndUnderTheNewPassword) {
  ChangeDevice d({"a", "b"});
  d.synced_vault("a", 1);
  d.synced_vault("b", 2);
  const Key32 seed = key_of(0x70);
  const RecoveryKitRow kit = d.kit_row(seed, 1, true);
  d.set_relay_kit(kit.wrapped_seed, 1);
  d.install_kit(kit);

  auto done = run_password_change(d.change());
  ASSERT_TRUE(done) << done.error().message();
  for (auto [id, root] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
    EXPECT_TRUE(d.vault_opens_under(id, root, d.new_keys.wrapping_key)) << id;
  }
  const auto promoted = d.kit().value();
  EXPECT_EQ(promoted.kit_generation, 2u);
  EXPECT_TRUE(promoted.seed_published);
  EXPECT_FALSE(promoted.new_wrapped_seed);
  EXPECT_TRUE(open_kit_seed(d.new_keys.wrapping_key, 2, promoted.wrapped_seed));
  auto relay_kit = get_kit_seed(d.client(), d.pacing).value();
  ASSERT_TRUE(relay_kit);
  EXPECT_EQ(relay_kit->blob, promoted.wrapped_seed);
  EXPECT_FALSE(d.change_open());
  // The key cache now holds the new wrapping key.
  auto cached = d.session_keys->account_key_if_cached(d.email, 86'400, unix_now_secs()).value();
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == d.new_keys.wrapping_key);
}

// Vaults the sweep passes over, and the ones that stop the change before anything is written.
TEST(RunPasswordChange, TheSweepSkipsWhatItCannotCarryAndRefusesAnEnabledVaultItCannotOpen) {
  struct Case {
    const char* name;
    bool enabled;
    bool refused;
    const char* error;  // empty: skipped
  };
  const Case cases[] = {
      {"disabled", false, false, ""},
      {"enabled", true, false,
       "this device holds the key to the vault “Notes” under a different password, so your password wasn't changed. "
       "Sign out and sign in again to update it, then try again"},
      {"enabled, refused", true, true, "that isn't this account's current password. Check it, then try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeDevice d({"Notes", "empty", "plain", "nodek", "nostore"});
    // "Notes" holds a root sealed under some other key; "empty" has a store with no synced
    // identity; "plain" a data key that does not decode; "nodek" no data key; "nostore" never
    // synced here. The last four are enabled or have no key, so only skipping them lets the
    // change through.
    const Key32 stranger = key_of(0x44);
    d.local_root("Notes", 5, key_of(6), &stranger);
    ASSERT_TRUE(d.stores->write_identity("Notes", id_of(5 + 0x80), {1, 2, 3},
                                         IdentityRoot{id_of(5), {}, KeySource::Derived, std::nullopt, 0}));
    ASSERT_TRUE(d.stores->set_sync_enabled("Notes", c.enabled));
    ASSERT_TRUE(d.stores->set_sync_enabled("empty", false));
    for (const char* id : {"plain", "nodek"}) {
      ASSERT_TRUE(d.stores->write_identity(id, id_of(9), {1, 2, 3},
                                           IdentityRoot{id_of(9), {}, KeySource::Derived, std::nullopt, 0}));
    }
    {
      auto conn = sqlite::Connection::open(*sync_db_path(d.data_root, "nodek"), sqlite::kOpenReadWrite);
      ASSERT_TRUE(conn && conn->exec("UPDATE sync_identity SET wrapped_dek = NULL"));
    }
    ASSERT_EQ(d.stores->wrapped_dek("nodek").value(), std::nullopt);
    const auto before = d.data_files();
    testing::LogCapture logs;
    PasswordChange change = d.change();
    change.refused = c.refused;
    auto done = run_password_change(change);
    if (*c.error == '\0') {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(logs.count("disabled vault's key does not open under the current password; skipping it in the "
                           "password change"),
                1u);
      EXPECT_EQ(d.relay_auth_hash(), hex(d.new_keys.auth_hash.view()));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(d.data_files(), before);
      EXPECT_EQ(d.requests("POST", "/account/key-epoch/begin").size(), 0u);
    }
    EXPECT_TRUE(pending_rewraps(*d.store)->empty());
  }
}

// Stops after each durable step; the stores are read again and the same request is repeated.
TEST(RunPasswordChange, AStopAfterAnyDurableStepIsFinishedByRepeatingTheRequest) {
  struct Case {
    ChangeStep step;
    int occurrence;
  };
  const Case cases[] = {{ChangeStep::ChangeBegun, 1}, {ChangeStep::EpochStored, 1}, {ChangeStep::RowsStaged, 1},
                        {ChangeStep::KitStaged, 1},   {ChangeStep::RowPut, 1},      {ChangeStep::RowPut, 2},
                        {ChangeStep::FlipAnswered, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step) * 10 + c.occurrence);
    ChangeDevice d({"a", "b"});
    d.synced_vault("a", 1);
    d.synced_vault("b", 2);
    const RecoveryKitRow kit = d.kit_row(key_of(0x70), 1, true);
    d.set_relay_kit(kit.wrapped_seed, 1);
    d.install_kit(kit);

    ASSERT_FALSE(run_password_change(d.change_stopping_at(c.step, c.occurrence)));
    d.reopen();
    const bool flipped = c.step == ChangeStep::FlipAnswered;
    EXPECT_EQ(d.relay_auth_hash(), hex((flipped ? d.new_keys : d.old_keys).auth_hash.view()));
    // Until the change is finished the keys stored here still open under the old password.
    for (auto [id, root] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
      const auto held = vault_root(*d.store, id).value();
      ASSERT_TRUE(held);
      EXPECT_TRUE(open_wrapped_root(d.old_keys.wrapping_key, held->root, held->wrapped_root)) << id;
    }

    d.lapse_epoch_lease();
    auto again = run_password_change(d.change());
    ASSERT_TRUE(again) << again.error().message();
    for (auto [id, root] : {std::pair{"a", 1}, std::pair{"b", 2}}) {
      EXPECT_TRUE(d.vault_opens_under(id, root, d.new_keys.wrapping_key)) << id;
    }
    EXPECT_TRUE(open_kit_seed(d.new_keys.wrapping_key, 2, d.kit()->wrapped_seed));
    EXPECT_EQ(d.relay_auth_hash(), hex(d.new_keys.auth_hash.view()));
    EXPECT_FALSE(d.change_open());
    // After the flip the relay's kit already is this change's: finished without a new epoch.
    if (flipped) {
      EXPECT_EQ(d.requests("POST", "/account/key-epoch/begin").size(), 1u);
    }
  }
}

TEST(RunPasswordChange, AStagedChangeContinuesOnlyWithItsOwnNewPassword) {
  ChangeDevice d({"a", "late"});
  d.synced_vault("a", 1);
  ASSERT_FALSE(run_password_change(d.change_stopping_at(ChangeStep::RowPut)));
  d.reopen();

  auto other = run_password_change(d.change("another new password"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "sync error: a different password change is already waiting on this device. Finish it with that password "
            "first");

  // A vault synced since the rows were staged is not swept into the resumed change; the epoch
  // begun again differs from the staged one, so the row already put goes up again.
  d.lapse_epoch_lease();
  d.synced_vault("late", 3);  // the relay takes no new vault while the change holds the epoch
  testing::LogCapture logs;
  d.mark();
  auto again = run_password_change(d.change());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(logs.count("the pending master-password change was begun at another epoch; re-sweeping"), 1u);
  EXPECT_EQ(d.sent("PUT", 1), 1u);
  EXPECT_TRUE(d.vault_opens_under("a", 1, d.new_keys.wrapping_key));
  const auto late = vault_root(*d.store, "late").value();
  EXPECT_TRUE(open_wrapped_root(d.old_keys.wrapping_key, late->root, late->wrapped_root));
}

TEST(RunPasswordChange, ATakeOverIsMetOnceAndBeginRefusalsAreNamed) {
  struct Case {
    const char* name;
    int take_overs;           // another device's epoch begun (its lease since lapsed) while a root goes up
    json::Value begin_fault;  // null: none
    const char* error;        // empty: succeeds
  };
  const Case cases[] = {
      {"one take-over", 1, nullptr, ""},
      {"two take-overs", 2, nullptr, "the password was changed on another device. Enter the new one, then try again"},
      {"begin changing", 0, answer("/account/key-epoch/begin", 409, R"({"key_epoch":4,"began_at":1})"),
       "a password change is in progress on another device. Tovel will try again shortly"},
      {"begin 401", 0, answer("/account/key-epoch/begin", 401, R"({"error":"not accepted"})"),
       "that isn't this account's current password. Check it, then try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeDevice d({"a"});
    d.synced_vault("a", 1);
    if (!c.begin_fault.is_null()) {
      d.relay.add_fault(c.begin_fault);
      d.relay.add_fault(c.begin_fault);  // the session retry asks twice
    }
    auto take_over = [&] {
      const auto epoch = d.relay.rows("accounts")[0]["key_epoch"].get<std::uint64_t>();
      d.relay.update_rows("accounts", {{"id", d.account.id}},
                          {{"key_epoch", epoch + 1}, {"epoch_began_at", nullptr}, {"epoch_began_by", nullptr}});
      // The second take-over answers the retry's root write as superseded too.
      if (c.take_overs == 2) d.refuse_next("/roots/" + hex(id_of(1)), R"({"current_key_epoch":99})", "PUT");
    };
    testing::LogCapture logs;
    auto run = [&] { return run_password_change(d.change()); };
    auto done = c.take_overs > 0 ? while_held(d.relay, "PUT", "/roots/" + hex(id_of(1)), run, take_over) : run();
    if (*c.error == '\0') {
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(logs.count("the master-password change was taken over; re-declaring and re-sweeping"), 1u);
      EXPECT_TRUE(d.vault_opens_under("a", 1, d.new_keys.wrapping_key));
      EXPECT_FALSE(d.change_open());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(d.relay_auth_hash(), hex(d.old_keys.auth_hash.view()));
    }
  }
}

TEST(RunPasswordChange, FinishingLeavesAMovedVaultAloneAndSurvivesARefusingKeyring) {
  ChangeDevice d({"a", "b"});
  d.synced_vault("a", 1);
  d.synced_vault("b", 2);
  PasswordChange change = d.change();
  // Vault "b" moves to another synced identity while the change is on the relay.
  change.after_step = [&](ChangeStep step) -> Result<void> {
    if (step == ChangeStep::FlipAnswered) {
      auto dek = d.stores->wrapped_dek("b").value();
      auto held = d.stores->read_vault_root("b").value();
      return d.stores->write_identity("b", id_of(0x55), *dek, *held);
    }
    return {};
  };
  d.keyring->refuse = true;
  const auto b_dek = d.stores->wrapped_dek("b").value();
  testing::LogCapture logs;
  auto done = run_password_change(change);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(logs.count("this vault's synced identity moved while the master-password change ran; its re-wrapped "
                       "blobs were not written back"),
            1u);
  EXPECT_EQ(logs.count("keyring cache write failed after password change; unlock will prompt next launch"), 1u);
  EXPECT_EQ(d.stores->wrapped_dek("b").value(), b_dek);
  EXPECT_TRUE(d.vault_opens_under("a", 1, d.new_keys.wrapping_key));
  EXPECT_FALSE(d.change_open());
}

}  // namespace
}  // namespace tovel::sync
