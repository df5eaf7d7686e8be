// `sync_unlock` through the command harness and its sync thread: the outcomes over synced vaults
// whose keys open or not, the follow-ups of a successful unlock, the password changed on another
// device, and no secret left behind.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Runs the unlock in two ways: `invoke` goes through the command harness and shows the reply,
// while `OwnQueue::serve` hands over the request itself and shows which rounds and kit covers it
// queued. The arranged vaults have their keys forgotten first, so a key found in `UnlockedKeys`
// afterwards was put there by the unlock. Two things decide the outcome: whether the keys held on
// the device open and, for vaults flagged as changed elsewhere, what the relay answers to a login.
// The last test covers that flag alone, on a bare `SyncState`.
enum class Vault { Plain, Opens, OpensNot, StoreGone };

// The ids a vault had once synced. A Plain vault keeps the value-initialised ids, and the lookups
// made with them are expected to find nothing.
struct Seated {
  VaultId generation{};
  RootId root{};
};

// The vaults made and synced as the specs say, then the keys forgotten as a restart forgets them.
std::vector<Seated> arrange(AccountDevice& d, const std::vector<Vault>& specs) {
  std::vector<Seated> out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::string id = d.add_vault("vault-" + std::to_string(i));
    Seated s;
    if (specs[i] != Vault::Plain) {
      // StoreGone is synced under the right password too, so it is the removed store, not a wrong
      // key, that keeps such a vault shut.
      d.sync_vault(id, specs[i] == Vault::OpensNot ? kOtherPassword : kPassword);
      // Taken before the store is removed below, because the test still needs both ids to look for
      // the vault's keys.
      s = {d.generation_of(id), d.root_of(id)};
    }
    if (specs[i] == Vault::StoreGone) d.remove_sync_store(id);
    out.push_back(s);
  }
  // Comes after the last vault, so that no key seated while syncing can pass for one the unlock
  // opened.
  d.forget_keys_in_memory();
  return out;
}

// The answer when no key could confirm the password: the unlock succeeds, but with a warning. One
// vault that opens is enough for `kVerified`.
const Json kUnverified = {{"verified", false}, {"warning", std::string(kUnverifiedUnlockWarning)}};
const Json kVerified = {{"verified", true}, {"warning", nullptr}};

TEST(UnlockCommand, OutcomesOverSyncedVaults) {
  struct Case {
    std::string name;
    std::vector<Vault> vaults;
    Json reply;  // null: the unlock fails with "sync error: wrong password"
  };
  // Read each row as a vote on the password. {Opens, OpensNot} is verified by vault 0, while vault
  // 1 simply stays locked; {OpensNot} alone refuses the password. A missing store counts neither
  // way, so {StoreGone} is unverified and {StoreGone, Opens} is verified.
  const std::vector<Case> cases = {
      {"no synced vault", {Vault::Plain}, kUnverified},
      {"one vault whose key opens", {Vault::Opens}, kVerified},
      {"two vaults of which one opens", {Vault::Opens, Vault::OpensNot}, kVerified},
      {"no synced vault opens", {Vault::OpensNot}, nullptr},
      {"a missing sync store only", {Vault::StoreGone}, kUnverified},
      {"a missing sync store beside one that opens", {Vault::StoreGone, Vault::Opens}, kVerified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started before the device is built, so the scan at the end also covers what was logged while
    // the vaults were arranged.
    testing::LogCapture log;
    AccountDevice d;
    const auto seated = arrange(d, c.vaults);
    // Set to a known value after the arranging, so that a change made by the unlock would show in
    // the check below.
    d.set_reachability(Reachability::Offline);

    auto reply = d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
    if (c.reply.is_null()) {
      ASSERT_FALSE(reply.ok) << reply.value.dump();
      EXPECT_EQ(message_of(reply), "sync error: wrong password");
    } else {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value, c.reply);
    }
    // Kind 15 teaches the reachability nothing, whatever its outcome.
    EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Offline);

    auto unlocked = d.state<UnlockedKeys>();
    std::vector<std::string> secrets = {std::string(kPassword), text_of(d.wrapping().view())};
    for (std::size_t i = 0; i < c.vaults.size(); ++i) {
      const bool opens = c.vaults[i] == Vault::Opens;
      // A vault's generation key and its root's history key must be seated together or not at all;
      // each is looked up by its own id.
      EXPECT_EQ(unlocked->lookup_vault(seated[i].generation).value(), opens) << "vault " << i;
      EXPECT_EQ(unlocked->history_key(seated[i].root).value().has_value(), opens) << "vault " << i;
      // Only an opened vault has a key here. It joins the list so that the scans below search for
      // it as well, which is why they come after this loop.
      if (auto key = unlocked->lookup_generation_key(seated[i].generation).value()) {
        secrets.push_back(text_of(key->view()));
      }
    }

    // The cache holds the derived wrapping key after a success and nothing after a refusal.
    const auto settings = sync_config(*d.state<AppState>()).value();
    auto cached = load_unlocked_account_key(*d.state<SessionKeys>(), settings, unix_now_secs(system_clock()));
    if (c.reply.is_null()) {
      ASSERT_FALSE(cached);
      EXPECT_TRUE(cached.error().is(AppError::Variant::AccountWriteNeedsUnlock));
    } else {
      ASSERT_TRUE(cached) << cached.error().message();
      EXPECT_TRUE(*cached == d.wrapping());
    }

    // Searches the device's folders and then the log for the password, the wrapping key and the
    // generation keys collected above.
    EXPECT_TRUE(d.scan_folders(secrets).empty());
    EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
  }
}

// This device still holds the vault's keys under an older password while the relay's root was
// re-wrapped under the one now entered (a change made on another device): the unlock takes the
// relay's root in, seats the key and lowers the flag.
TEST(UnlockCommand, ARootReWrappedElsewhereIsAdoptedAndItsFlagLowered) {
  AccountDevice d;
  const auto id = d.add_vault("notes");
  d.sync_vault(id);
  // Only the copy on this device is put under the other password. The password entered below
  // therefore does not open what is held here, and the unlock has to go by the relay's root.
  d.hold_keys_under(id, kOtherPassword);
  d.forget_keys_in_memory();
  ASSERT_TRUE(d.state<SyncState>()->set_password_changed_elsewhere(id, true));

  auto reply = d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, kVerified);
  EXPECT_TRUE(d.holds_generation_key(id));
  EXPECT_FALSE(read_sync_vault_state(*d.state<SyncState>(), id).value().value().password_changed_elsewhere);
  const auto adopted = vault_root(*d.account_store(), id).value().value();
  // Opening the stored row with the wrapping key proves that the root on this device was replaced,
  // and not merely that a key was seated in memory.
  EXPECT_TRUE(open_wrapped_root(d.wrapping().view(), adopted.root, adopted.wrapped_root).has_value());
}

// The lack of an account has its own message, so it is not mistaken for a wrong password.
TEST(UnlockCommand, WithoutAnAccountInTheConfigurationNothingIsDerived) {
  AccountDevice d({.with_email = false});
  auto reply = d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "sync error: no account is signed in");
}

TEST(UnlockRequest, ASuccessQueuesTheActiveVaultsRoundAndOneKitCover) {
  AccountDevice d;
  const auto id = d.add_vault("notes");
  d.sync_vault(id);
  sync_protocol::OsRandomBytes random;
  RecoveryKitRow kit;
  kit.email = d.email;
  Key32 seed;
  // Any fixed bytes serve as the seed: the test counts the covers queued and does not read the
  // seed back.
  std::fill(seed.writable().begin(), seed.writable().end(), std::uint8_t{0x60});
  kit.wrapped_seed = *wrap_kit_seed(d.wrapping().view(), 0, seed.view(), random);
  kit.seed_published = true;
  ASSERT_TRUE(install_recovery_kit(*d.account_store(), kit));
  d.forget_keys_in_memory();

  OwnQueue own(d);
  own.scheduler.set_active_vault(id);
  // Drops whatever round the set-up may have left pending, so that a round seen later comes from
  // the unlock.
  own.clear_rounds();

  // A refused unlock queues nothing.
  auto refused = own.serve(d, kUnlockTag, std::make_unique<UnlockArguments>(SecretBytes(kOtherPassword)));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::UnlockPasswordIncorrect));
  EXPECT_FALSE(own.round_pending(id));
  EXPECT_EQ(own.kit_covers(), 0u);

  ASSERT_TRUE(own.serve(d, kUnlockTag, std::make_unique<UnlockArguments>(SecretBytes(kPassword))));
  EXPECT_TRUE(own.round_pending(id));
  EXPECT_EQ(own.kit_covers(), 1u);
  // A second unlock while the cover waits queues no other.
  ASSERT_TRUE(own.serve(d, kUnlockTag, std::make_unique<UnlockArguments>(SecretBytes(kPassword))));
  EXPECT_EQ(own.kit_covers(), 1u);
}

// The same successful unlock as above but with no kit row installed: success alone is not enough
// to queue a cover.
TEST(UnlockRequest, AnAccountWithoutAKitGetsNoCover) {
  AccountDevice d;
  const auto id = d.add_vault("notes");
  d.sync_vault(id);
  d.forget_keys_in_memory();
  OwnQueue own(d);
  ASSERT_TRUE(own.serve(d, kUnlockTag, std::make_unique<UnlockArguments>(SecretBytes(kPassword))));
  EXPECT_EQ(own.kit_covers(), 0u);
}

// Two flagged vaults, not one, so that the login counts below can tell one login per unlock (a
// difference of 1) from one per vault (a difference of 2).
struct ChangedElsewhere {
  AccountDevice d;
  std::vector<std::string> vaults;
  ChangedElsewhere() {
    for (const char* name : {"first", "second"}) {
      vaults.push_back(d.add_vault(name));
      d.sync_vault(vaults.back());
    }
    d.forget_keys_in_memory();
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    for (const auto& id : vaults) EXPECT_TRUE(d.state<SyncState>()->set_password_changed_elsewhere(id, true));
  }
};

TEST(UnlockCommand, APasswordTheRelayNoLongerTakesIsSupersededAfterOneLogin) {
  ChangedElsewhere s;
  s.d.set_relay_password(kNewMasterPassword);
  // The relay's log may already hold logins from the set-up, so only the difference from this
  // count belongs to the unlock.
  const std::size_t logins = s.d.relay_requests("/auth/login");
  auto reply = s.d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "that password was changed on another device. Enter the new one to unlock");
  EXPECT_EQ(s.d.relay_requests("/auth/login") - logins, 1u);
  // The keys held here are still under the entered password, so it is the relay's refusal that
  // must keep both vaults locked.
  for (const auto& id : s.vaults) EXPECT_FALSE(s.d.holds_generation_key(id)) << id;
}

// The flags are raised but the relay's password is unchanged: the login goes through, and the old
// password counts as current for both vaults.
TEST(UnlockCommand, APasswordTheRelayStillTakesUnlocksAfterOneLogin) {
  ChangedElsewhere s;
  const std::size_t logins = s.d.relay_requests("/auth/login");
  auto reply = s.d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, kVerified);
  EXPECT_EQ(s.d.relay_requests("/auth/login") - logins, 1u);
  for (const auto& id : s.vaults) EXPECT_TRUE(s.d.holds_generation_key(id)) << id;
}

TEST(UnlockCommand, AnUnreachableRelayDoesNotStopAFlaggedUnlock) {
  ChangedElsewhere s;
  // A relay that gives no answer is not one that refuses the password. The unlock then rests on
  // the keys held here, which do open.
  s.d.relay.kill();
  auto reply = s.d.h().invoke("sync_unlock", {{"masterPassword", kPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, kVerified);
  for (const auto& id : s.vaults) EXPECT_TRUE(s.d.holds_generation_key(id)) << id;
}

TEST(SyncStateFlag, SettingItForAnUnseenVaultCreatesAnOtherwiseEmptyEntry) {
  SyncState state;
  ASSERT_TRUE(state.set_password_changed_elsewhere("never-seen", true));
  auto read = read_sync_vault_state(state, "never-seen");
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  // The first dereference goes through the result, the second through the optional entry; both
  // were asserted just above.
  const VaultSyncEntry& e = **read;
  EXPECT_TRUE(e.password_changed_elsewhere);
  EXPECT_FALSE(e.last_sync_ms || e.last_attempt_ms || e.integrity || e.last_error_message || e.last_error_trace_id ||
               e.internal_failure || e.last_error_spec || e.progress || e.rejoin_outcome);
  EXPECT_TRUE(e.needs_attention.empty());
  EXPECT_EQ(e.failed_pages, 0u);
  EXPECT_FALSE(e.reseeded || e.lineage_adopted || e.write_refused || e.lineage_replaced || e.root_mismatch ||
               e.relay_lost || e.root_lost || e.history_diverged);
  // Lowering the flag does not remove the entry: the read below goes through `->` and needs it to
  // be there.
  ASSERT_TRUE(state.set_password_changed_elsewhere("never-seen", false));
  EXPECT_FALSE(read_sync_vault_state(state, "never-seen").value()->password_changed_elsewhere);
}

}  // namespace
}  // namespace tovel::sync
