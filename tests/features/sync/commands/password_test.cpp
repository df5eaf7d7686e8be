// `sync_change_master_password` through the command harness and its sync thread: the new
// password's limits, the refusals made before any relay request, an open change's versions, and a
// change that leaves every key of the device and of the relay opening under the new password only.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/commands/password.hpp"
#include "features/sync/password_change/run.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Counts pieces, not bytes: 12 repeats of a four-byte piece give 48 bytes, and zero repeats give
// an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The two limits use different units, so each is tested just inside and just outside. Twelve "a"
// pass and eleven fail; 128 bytes pass and 129 fail. The four-byte character separates the units:
// 12 of them are 48 bytes and pass, while 33 of them are enough characters but 132 bytes, and fail
// on size.
TEST(NewPasswordRule, CountsCharactersAndBytesInComposedForm) {
  const std::string at_least = "sync error: new password must be at least 12 characters";
  const std::string at_most = "sync error: new password must be at most 128 bytes";
  struct Case {
    std::string password;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {repeat("a", 11), at_least},
      {repeat("a", 12), ""},
      // Twelve characters of four bytes each.
      {repeat("\xF0\x9D\x84\x9E", 12), ""},
      // "e" and a combining acute compose to one character each: eleven, not twenty-two.
      {repeat("e\xCC\x81", 11), at_least},
      {repeat("a", 128), ""},
      {repeat("a", 129), at_most},
      {repeat("\xF0\x9D\x84\x9E", 33), at_most},
  };
  for (const auto& c : cases) {
    // The result holds either a success or an error, so error() is read only where a failure is
    // expected or has just been reported. The ASSERT below stops before reading the error of a
    // password that was wrongly accepted.
    auto checked = check_new_password(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.password << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.password;
      EXPECT_EQ(checked.error().message(), c.error) << c.password;
    }
  }
}

TEST(ChangeMasterPasswordCommand, RefusalsComeBeforeAnyRelayRequest) {
  struct Case {
    std::string name;
    // Puts a fresh device into the refusing state. An ASSERT inside one of these lambdas returns
    // from the lambda alone, so the case goes on after a failed setup, with that failure already
    // recorded.
    std::function<void(AccountDevice&)> arrange;
    std::string new_password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a new password of 11 characters", [](AccountDevice&) {}, repeat("a", 11),
       "sync error: new password must be at least 12 characters"},
      {"a new password of 129 bytes", [](AccountDevice&) {}, repeat("a", 129),
       "sync error: new password must be at most 128 bytes"},
      {"a lineage transition still recorded",
       [](AccountDevice& d) {
         // The lock guard lives until the lambda returns, so the account store is free again
         // before the command is invoked. This case passes an acceptable new password, which
         // leaves the recorded transition as the reason for the refusal.
         auto held = d.account_store()->lock();
         ASSERT_TRUE((*held)->exec("INSERT INTO pending_transition (local_vault_id, kind, payload) "
                                   "VALUES ('some-vault', 'handover', x'00')"));
       },
       std::string(kNewMasterPassword), "a sync restart is still finishing on this device. Try again shortly"},
      // The handler does not run: even a password it would refuse is answered `Offline`.
      {"the device reported offline", [](AccountDevice& d) { d.set_reachability(Reachability::Offline); },
       repeat("a", 11), "sync error: you're offline, and this needs a connection to the relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDevice d;
    c.arrange(d);
    // Counted after arrange, so requests made while setting up the device are not blamed on the
    // command. Equal counts at the end mean that the refusal cost no request.
    const std::size_t before = d.relay.log().size();
    auto reply = d.h().invoke("sync_change_master_password",
                              {{"oldPassword", kPassword}, {"newPassword", c.new_password}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(d.relay.log().size(), before);
  }
}

TEST(ChangeMasterPasswordCommand, AnOpenChangeKeepsItsVersionsWhateverTheRelaySays) {
  struct Case {
    std::string name;
    // Sets what the relay would answer if asked about the old password: accepted, refused or no
    // answer. The expected error is the same for all three, which shows that the answer does not
    // decide which versions an open change uses.
    std::function<void(AccountDevice&)> relay_answer;
  };
  const std::vector<Case> cases = {
      {"the relay takes the old password", [](AccountDevice&) {}},
      {"the relay refuses it", [](AccountDevice& d) { d.set_relay_password(kOtherPassword); }},
      {"the relay cannot be reached", [](AccountDevice& d) { d.relay.kill(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDevice d;
    // A change left open from a version this build does not know: only its own versions reach the
    // derivation, which then names that version.
    ASSERT_TRUE(begin_credential_change(*d.account_store(), 9, 1));
    // Applied after the change is recorded, so the command finds an open change first and then
    // whichever relay state the case sets.
    c.relay_answer(d);
    auto reply = d.h().invoke("sync_change_master_password",
                              {{"oldPassword", kPassword}, {"newPassword", kNewMasterPassword}});
    ASSERT_FALSE(reply.ok);
    // Looks for the version number rather than the whole message. The 9 can only have come from
    // the change opened above, so finding it proves that the recorded version reached the key
    // derivation.
    EXPECT_NE(message_of(reply).find("KDF version 9"), std::string::npos) << reply.value.dump();
  }
}

// Counterpart of the unreachable case above. With no change open there are no recorded versions to
// fall back on, so the dead relay decides the outcome, reported through the error's kind.
TEST(ChangeMasterPasswordCommand, WithoutAnOpenChangeAnUnreachableRelayIsTheAnswer) {
  AccountDevice d;
  d.relay.kill();
  auto reply = d.h().invoke("sync_change_master_password",
                            {{"oldPassword", kPassword}, {"newPassword", kNewMasterPassword}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.value("kind", ""), "RelayUnreachable") << reply.value.dump();
}

TEST(ChangeMasterPasswordCommand, EveryKeyOpensUnderTheNewPasswordOnly) {
  // Started before the device exists, so that the scan at the end also covers what is logged
  // during setup, vault syncing and unlocking.
  testing::LogCapture log;
  AccountDevice d;
  std::vector<std::string> vaults;
  for (const char* name : {"first", "second"}) {
    vaults.push_back(d.add_vault(name));
    d.sync_vault(vaults.back());
  }
  ASSERT_TRUE(d.h().invoke("sync_unlock", {{"masterPassword", kPassword}}).ok);
  // Reset to Unknown so that the Online expected after the command has to come from the command's
  // own contact with the relay, not from the setup.
  d.set_reachability(Reachability::Unknown);

  auto reply = d.h().invoke("sync_change_master_password",
                            {{"oldPassword", kPassword}, {"newPassword", kNewMasterPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);

  // Both keys are derived after the change, to try each one on the same wrapped blobs. Their raw
  // bytes join the two passwords in the list of texts that must not turn up on disk or in the log.
  const Key32 old_key = d.wrapping(kPassword);
  const Key32 new_key = d.wrapping(kNewMasterPassword);
  std::vector<std::string> secrets = {std::string(kPassword), std::string(kNewMasterPassword),
                                      text_of(old_key.view()), text_of(new_key.view())};
  for (const auto& id : vaults) {
    SCOPED_TRACE(id);
    const VaultId generation = d.generation_of(id);
    // Three wrapped blobs are gathered for each vault: the root held in the account store, the
    // data key held in the sync store and the root record fetched from the relay.
    const auto row = vault_root(*d.account_store(), id).value().value();
    const auto dek = d.state<SyncDb>()->wrapped_dek(id).value().value();
    auto record = get_root_record(**d.relay_client().lock(), row.root).value();
    ASSERT_TRUE(record);
    // Opening has to succeed with the new key and fail with the old one, so a blob that was
    // skipped by the change fails both rounds.
    for (const bool is_new : {true, false}) {
      const Key32& key = is_new ? new_key : old_key;
      EXPECT_EQ(open_wrapped_dek(key.view(), generation, dek).has_value(), is_new);
      EXPECT_EQ(open_wrapped_root(key.view(), row.root, row.wrapped_root).has_value(), is_new);
      EXPECT_EQ(open_wrapped_root(key.view(), record->root, record->blob).has_value(), is_new);
    }
    // The unwrapped data key is a secret too, so it is added before the scans. With two vaults the
    // list grows from four entries to six.
    if (auto data_key = open_wrapped_dek(new_key.view(), generation, dek)) secrets.push_back(text_of(data_key->view()));
  }
  // The relay's credential flipped: it takes the new password and refuses the old one.
  const auto fresh = [] { return build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})); };
  EXPECT_EQ(check_password_on_relay(d.relay_client(), d.email, kNewMasterPassword, fresh).value(),
            PasswordCheck::Accepted);
  EXPECT_EQ(check_password_on_relay(d.relay_client(), d.email, kPassword, fresh).value(), PasswordCheck::Refused);

  // Runs last, once the list of secrets is complete. An empty result means that no listed text was
  // found.
  EXPECT_TRUE(d.scan_folders(secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
}

}  // namespace
}  // namespace tovel::sync
