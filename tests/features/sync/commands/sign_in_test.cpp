// `sync_login` through the command harness and its sync thread against the loopback relay: the
// refusals made before anything is derived or sent, what a sign-in installs, what it settles of an
// earlier session, the relay's refusals, the device limit, and no secret left behind.
#include <gtest/gtest.h>

#include <functional>

#include "features/sync/account/records.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/commands/sign_in.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/keys/kit.hpp"
#include "sign_in_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Each spelling goes through typed_account_email and is compared byte for byte. In these tests the
// folded address is both the one the relay's account is stored under and the one the credential is
// derived from, so two spellings of one address must end as the same bytes. Input of nothing but
// spaces gives an empty string, not an error.
TEST(TypedAccountEmail, FoldsCaseAndComposesOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ANN@example.com", "ann@example.com"},
      {"\tAnn@Example.COM \n", "ann@example.com"},
      {"\xC3\x84@B.c", "\xC3\xA4@b.c"},      // Ä folds to ä
      {"e\xCC\x81@b.c", "\xC3\xA9@b.c"},     // e + combining acute composes to é
      {"   ", ""},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(typed_account_email(typed), expected) << typed;
}

// A row passes only if the login fails with that exact sentence, the relay's log has not grown and
// no session origin is recorded. The password is correct in each row, so it can't be the reason
// for a refusal.
TEST(SignInCommand, RefusalsComeBeforeAnyDerivationOrRelayRequest) {
  struct Case {
    std::string name;
    std::string email;
    std::string device;
    bool offline;
    std::string message;
  };
  // The loop alternates a one-byte letter with a two-byte one: 33 times "a" and 32 times "é" make
  // 65 characters in 97 bytes. Together with the 64-character name that the success test signs in
  // with, this fixes the limit in characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 65; ++i) long_name += i % 2 ? "\xC3\xA9" : "a";
  const std::vector<Case> cases = {
      {"offline", "ann@example.com", "laptop", true,
       "sync error: you're offline, and this needs a connection to the relay"},
      {"an address of spaces", "   ", "laptop", false, "sync error: an email address is required"},
      {"a device name of spaces", "ann@example.com", " \t ", false, "sync error: give this device a name"},
      {"65 characters", "ann@example.com", long_name, false,
       "sync error: a device name must be at most 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInDevice d;
    // The state is set before the login because the refusal depends on it. The relay itself is
    // running here, so it is the recorded state that stops the command and not a failed
    // connection.
    if (c.offline) d.state<SharedReachability>()->store_byte(static_cast<std::uint8_t>(Reachability::Offline));
    // The log's length is compared with a reading taken after setup rather than with zero, so
    // requests made while the device was being set up don't matter.
    const std::size_t before = d.relay.log().size();
    auto reply = d.login(c.email, kPassword, c.device);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(d.relay.log().size(), before);
    if (c.offline) {
      // A sign-in refused for being offline must leave the recorded state as it found it.
      EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Offline);
    }
    // column() gives none for a NULL and also when there is no account row to read, so this holds
    // whichever of the two the refusal leaves.
    EXPECT_FALSE(d.column("session_origin"));
  }
}

// One sign-in is followed through the places it writes to: the account row, the configuration, the
// relay client, the session keyring, the relay's session and device rows, and the cached account
// key. The last part searches the device's folders and the log for the secrets involved. The log
// capture is made before the device, so it also covers the setup.
TEST(SignInCommand, ASuccessInstallsTheSessionAndEnrolsTheDevice) {
  testing::LogCapture log;
  SignInDevice d;
  // 64 characters, half of them outside ASCII.
  std::string name;
  // 32 one-byte and 32 two-byte characters come to 96 bytes. This is the longest name accepted, as
  // one character more is refused by the test above.
  for (int i = 0; i < 64; ++i) name += i % 2 ? "\xC3\xA9" : "a";
  // A suspension is recorded beforehand so that finding none after the login shows that the
  // sign-in removed it. On a fresh device the same check would prove nothing.
  d.store().record_suspension(std::string("an earlier notice"));

  // The account was made from the folded address; the typed one differs in case and spaces.
  auto reply = d.login(" ANN@example.com", kPassword, "  " + name + " ");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());

  const auto relay_account = d.relay_account(d.email);
  EXPECT_EQ(d.column("email"), d.email);
  EXPECT_EQ(d.column("session_origin"), d.origin);
  EXPECT_EQ(d.column("bound_origin"), d.origin);
  EXPECT_EQ(d.column("kdf_version"), "1");
  EXPECT_EQ(d.column("account_instance"), relay_account["account_instance"].get<std::string>());
  // The name was sent with two spaces before it and one after, so equality here means the label is
  // trimmed before it is stored.
  EXPECT_EQ(d.column("device_label"), name);
  EXPECT_FALSE(d.column("key_refused"));
  // The column stays NULL because the refresh token goes into the session keyring, where it is
  // read back further down.
  EXPECT_FALSE(d.column("refresh_token"));
  EXPECT_FALSE(d.store().suspended());
  EXPECT_EQ(d.configured_email(), d.email);
  EXPECT_TRUE(d.client_signed_in());
  // The login went out with the folded address.
  bool login_seen = false;
  for (const auto& e : d.relay.log()) {
    if (e.target != "/auth/login") continue;
    login_seen = true;
    EXPECT_EQ(json::parse(e.body)->at("email"), d.email);
  }
  // The loop compares only the entries for /auth/login, so without this flag a log with no login
  // in it would pass.
  EXPECT_TRUE(login_seen);

  // The refresh token of the relay's newest session, in memory under the entry's name (no desktop
  // keyring here), and on the relay the device enrolled with its actor id and label.
  const auto sessions = d.relay.rows("sessions");
  ASSERT_FALSE(sessions.empty());
  const std::string refresh = sessions.back()["refresh_token"].get<std::string>();
  auto held = d.store().session_keyring().read(keyring_entry_name(d.email, d.origin));
  // The read gives a result that holds an optional: the first test is for a failed read, the
  // second for a read that found no entry.
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->text(), refresh);
  const std::uint64_t actor = d.store().device_actor_id().value();
  bool enrolled = false;
  for (const auto& device : d.relay.rows("devices")) {
    // The flag is set only by the row whose actor is this device's, and only if its label matches.
    // A device enrolled under another name therefore fails just as a missing one does.
    if (device["actor"].get<std::uint64_t>() == actor) enrolled = device["label"] == name;
  }
  EXPECT_TRUE(enrolled);

  // The keys are derived again from the folded address, the password and the relay's origin,
  // independently of the command. If the sign-in had used the typed spelling or another origin,
  // the cached wrapping key would differ from this one.
  const auto keys = derive_relay_credential(d.email, kPassword, d.origin).value();
  auto cached = load_unlocked_account_key(*d.state<SessionKeys>(), sync_config(*d.state<AppState>()).value(),
                                          unix_now_secs(system_clock()));
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_TRUE(*cached == keys.wrapping_key);

  const auto capability = account_write_for_relay(d.relay.url(), keys.wrapping_key.view()).value();
  // The list holds the password, both derived keys, the capability made from the wrapping key, and
  // the refresh token. Each is searched for in the data, config and state folders and then in the
  // captured log.
  const std::vector<std::string> secrets = {std::string(kPassword), text_of(keys.auth_hash.view()),
                                            text_of(keys.wrapping_key.view()), text_of(capability.view()), refresh};
  std::vector<testing::SecretFinding> found;
  for (const char* folder : {"data", "config", "state"}) {
    for (auto& f : testing::scan_folder(d.h().root() / folder, secrets)) found.push_back(std::move(f));
  }
  // The streamed text is evaluated only when the expectation fails, which means found has an
  // entry, so front() is not called on an empty vector.
  EXPECT_TRUE(found.empty()) << found.front().where;
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
}

TEST(SignInCommand, AnotherAccountLetsGoOfWhatTheRecordedOneLeftOpen) {
  struct Case {
    std::string recorded;
    bool kept;
  };
  // The device always signs in as ann. In the first case the row already names her, so her
  // unfinished work stays; in the second it names bob, whose staged re-wrap and key change must
  // not carry over to her.
  for (const Case& c : {Case{"ann@example.com", true}, Case{"bob@example.com", false}}) {
    SCOPED_TRACE(c.recorded);
    SignInDevice d;
    // An UPDATE that matches no row still succeeds, so without an account row the setup below
    // would do nothing and report no failure. The actor id is asked for before it.
    ASSERT_TRUE(d.store().device_actor_id());
    // A re-tune from version 2 is left alone by the sign-in's settling and re-tune steps.
    d.exec("UPDATE account SET email = '" + c.recorded +
           "', kdf_version = 2, change_from_kdf = 2, change_to_kdf = 3, key_refused = 'master-password' WHERE id = 0");
    PendingRewrap row;
    row.local_vault_id = "some-vault";
    row.new_wrapped = {1, 2, 3};
    ASSERT_TRUE(stage_pending_rewraps(d.store(), {row}, 0));

    ASSERT_TRUE(d.login(d.email).ok);
    EXPECT_EQ(d.count("pending_rewrap"), c.kept ? 1 : 0);
    EXPECT_EQ(d.column("change_from_kdf"), c.kept ? std::optional<std::string>("2") : std::nullopt);
    EXPECT_EQ(d.column("change_to_kdf"), c.kept ? std::optional<std::string>("3") : std::nullopt);
    // A kept row stays at version 2 with its change from 2 to 3 still open. For bob's row the
    // version becomes 1, as on a first sign-in, and both change columns are NULL.
    EXPECT_EQ(d.column("kdf_version"), c.kept ? "2" : "1");
    // The refused key is cleared in both cases, so unlike the staged work it doesn't depend on
    // whose row it was.
    EXPECT_FALSE(d.column("key_refused"));
    EXPECT_EQ(d.column("email"), d.email);
  }
}

// The hint about another origin needs two things at once: the row names the address being signed
// in and its bound origin differs from the relay's. The first case has both, the second has the
// same origin, and the third has another account's row, which must not lend its origin to the
// message.
TEST(SignInCommand, TheRelaysRefusalsSayWhy) {
  struct Case {
    std::string name;
    std::function<void(SignInDevice&)> arrange;
    std::string password;
    // The expected text is a function because the relay's origin belongs to the device, and each
    // case makes its own device only when it runs.
    std::function<std::string(SignInDevice&)> message;
  };
  const std::vector<Case> cases = {
      {"a wrong password where the account last signed in elsewhere",
       [](SignInDevice& d) {
         ASSERT_TRUE(d.store().device_actor_id());
         d.exec("UPDATE account SET email = 'ann@example.com', bound_origin = 'https://a.example:443' WHERE id = 0");
       },
       std::string(kOtherPassword),
       [](SignInDevice& d) {
         return "this account last signed in at https://a.example:443, but this device is signing in at " + d.origin +
                ". Check the relay address";
       }},
      {"a wrong password at the origin the account used",
       [](SignInDevice& d) {
         ASSERT_TRUE(d.store().device_actor_id());
         d.exec("UPDATE account SET email = 'ann@example.com', bound_origin = '" + d.origin + "' WHERE id = 0");
       },
       std::string(kOtherPassword),
       [](SignInDevice&) {
         return std::string("the relay didn't accept this sign-in. Check the email, the password and the relay "
                            "address, then try again");
       }},
      {"another account recorded elsewhere",
       [](SignInDevice& d) {
         ASSERT_TRUE(d.store().device_actor_id());
         d.exec("UPDATE account SET email = 'bob@example.com', bound_origin = 'https://a.example:443' WHERE id = 0");
       },
       std::string(kOtherPassword),
       [](SignInDevice&) {
         return std::string("the relay didn't accept this sign-in. Check the email, the password and the relay "
                            "address, then try again");
       }},
      {"an unverified address", [](SignInDevice& d) { d.set_relay_account(d.email, {{"verified", 0}}); },
       std::string(kPassword),
       [](SignInDevice&) { return std::string("verify this email address before signing in. Check your inbox"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInDevice d;
    c.arrange(d);
    auto reply = d.login(d.email, c.password);
    ASSERT_FALSE(reply.ok);
    // The exact sentence is compared, and the two checks after it require that a refusal leaves
    // neither a recorded session nor an access token in the client.
    EXPECT_EQ(message_of(reply), c.message(d));
    EXPECT_FALSE(d.column("session_origin"));
    EXPECT_FALSE(d.client_signed_in());
  }
}

TEST(SignInCommand, ASuspensionIsRecordedAndTheNextSignInClearsIt) {
  SignInDevice d;
  d.set_relay_account(d.email, {{"suspended", 1}, {"suspension_sentence", "Payment is overdue."}});
  auto refused = d.login(d.email);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("kind", ""), "AccountSuspended");
  EXPECT_TRUE(d.store().suspended());
  EXPECT_EQ(d.store().suspension_notice(), "Payment is overdue.");

  // Only the flag is reset and the sentence stays on the relay's row, so the notice that is gone
  // after the next login was dropped on the device.
  d.set_relay_account(d.email, {{"suspended", 0}});
  ASSERT_TRUE(d.login(d.email).ok);
  EXPECT_FALSE(d.store().suspended());
  EXPECT_FALSE(d.store().suspension_notice());
}

TEST(SignInCommand, OverTheDeviceLimitTheSessionEndsAgain) {
  SignInDevice d;
  // With a limit of 0 even the account's first device is one too many. The address and password
  // are correct, so the refusal comes from the limit and not from the credential.
  d.set_relay_account(d.email, {{"device_limit", 0}});
  auto reply = d.login(d.email);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), AppError::device_limit_reached().message());
  EXPECT_FALSE(d.column("session_origin"));
  EXPECT_FALSE(d.column("refresh_token"));
  auto held = d.store().session_keyring().read(keyring_entry_name(d.email, d.origin));
  // Without a desktop keyring a read that finds nothing in memory can fail instead of answering
  // with nothing. Both outcomes mean that the token is gone.
  EXPECT_TRUE(!held || !*held);
  EXPECT_FALSE(d.client_signed_in());
  // The session is undone but the account isn't: the row keeps the address, the origin and the key
  // version that this sign-in recorded.
  EXPECT_EQ(d.column("email"), d.email);
  EXPECT_EQ(d.column("bound_origin"), d.origin);
  EXPECT_EQ(d.column("kdf_version"), "1");
}

// Two synced vaults: one whose stored data key opens under the password, one whose key this
// device still holds under an older password while the relay's root was re-wrapped under the
// current one (a change made on another device).
TEST(SignInCommand, ARootReWrappedElsewhereIsAdoptedAndAnOpeningOneLeftAlone) {
  AccountDevice d;
  const auto opens = d.add_vault("opens");
  const auto moved = d.add_vault("moved");
  d.sync_vault(opens);
  d.sync_vault(moved);
  d.hold_keys_under(moved, kOtherPassword);
  // The root and the wrapped data key are copied before the login, so the checks for the vault
  // that opens can ask for equality and not merely for something that still works.
  const auto untouched = vault_root(*d.account_store(), opens).value().value();
  const auto untouched_dek = d.state<SyncDb>()->wrapped_dek(opens).value().value();
  // Both vaults carry the mark beforehand. Afterwards it is gone only from the one whose root was
  // adopted, which shows that the sign-in clears it by vault and not for all of them.
  for (const auto& id : {opens, moved}) ASSERT_TRUE(d.state<SyncState>()->set_password_changed_elsewhere(id, true));

  auto reply = d.h().invoke("sync_login", {{"email", d.email}, {"masterPassword", kPassword}, {"deviceName", "desk"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(vault_root(*d.account_store(), opens).value().value(), untouched);
  EXPECT_EQ(d.state<SyncDb>()->wrapped_dek(opens).value().value(), untouched_dek);
  EXPECT_TRUE(read_sync_vault_state(*d.state<SyncState>(), opens).value().value().password_changed_elsewhere);
  const auto adopted = vault_root(*d.account_store(), moved).value().value();
  // Being replaced isn't enough: the adopted root has to open under the wrapping key of the
  // current password.
  EXPECT_TRUE(open_wrapped_root(d.wrapping().view(), adopted.root, adopted.wrapped_root).has_value());
  EXPECT_FALSE(read_sync_vault_state(*d.state<SyncState>(), moved).value().value().password_changed_elsewhere);
}

TEST(SignInRequest, ASuccessQueuesOneKitCoverForAnAccountWithAKit) {
  for (const bool with_kit : {false, true}) {
    SCOPED_TRACE(with_kit ? "with a kit" : "without a kit");
    AccountDevice d;
    if (with_kit) {
      const Key32 wrapping = d.wrapping();
      // The kit is minted on the device first and its seed then published to the relay, both under
      // the same wrapping key.
      ASSERT_TRUE(mint_account_kit(*d.account_store(), d.email, wrapping.view(), 0));
      ASSERT_TRUE(publish_account_kit_seed(*d.account_store(), wrapping.view(), d.relay_client()).value());
    }
    OwnQueue own(d);
    d.set_reachability(Reachability::Unknown);
    // The arguments are handed over by unique_ptr, so each call to the lambda builds a new set.
    auto login = [&] {
      return own.serve(d, kSignInTag,
                       std::make_unique<LoginArguments>(d.email, SecretBytes(kPassword), std::string("desk")));
    };
    auto answer = login();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
    EXPECT_EQ(own.kit_covers(), with_kit ? 1u : 0u);
    ASSERT_TRUE(login());
    // The second login must not add another cover: with a kit the count stays at 1, and without
    // one it stays at 0.
    EXPECT_EQ(own.kit_covers(), with_kit ? 1u : 0u);
    // A refused sign-in queues nothing and teaches the reachability nothing.
    d.set_reachability(Reachability::Unknown);
    ASSERT_FALSE(own.serve(d, kSignInTag,
                           std::make_unique<LoginArguments>(d.email, SecretBytes(kOtherPassword), std::string("desk"))));
    EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Unknown);
    EXPECT_EQ(own.kit_covers(), with_kit ? 1u : 0u);
  }
}

TEST(SignInRequest, AnUnreachableRelayMarksTheReachability) {
  SignInDevice d;
  // The relay is stopped only after the device is set up, since the constructor creates the
  // account on it and reads its address.
  d.relay.kill();
  auto reply = d.login(d.email);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.value("kind", ""), "RelayUnreachable");
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::RelayUnreachable);
}

}  // namespace
}  // namespace tovel::sync
