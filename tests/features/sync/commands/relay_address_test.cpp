// `sync_set_relay_url` and `sync_rebind_relay` through the command harness and its sync thread:
// the address rules as one table, the session ended by a change, and a move to a second loopback
// relay that must answer its health check before the current relay is asked to rebind.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/commands/relay_address.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Reads the address from the config. The relay client holds a copy of its own, and the tests check
// both because a change has to reach each of them.
std::optional<std::string> configured_relay(AccountDevice& d) { return sync_config(*d.state<AppState>())->relay_url; }

// A session counts as installed when the account store names the origin it belongs to.
bool session_installed(AccountDevice& d) { return read_installed_session(*d.account_store())->session_origin.has_value(); }

// Runs accepted and refused addresses one after another on one device, checking after each that
// the config and the client agree and the account's email is kept.
TEST(SetRelayUrlCommand, TheAddressRules) {
  const std::string scheme = "sync error: the relay address must start with https:// (http:// is only for a relay on this device)";
  struct Case {
    std::string url;
    std::optional<std::string> stored;  // none: refused with `message`, the address kept
    std::string message;
  };
  const std::vector<Case> cases = {
      {" https://relay.example.com ", "https://relay.example.com", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", ""},
      {"http://[::1]:9", "http://[::1]:9", ""},
      {"http://localhost:9", std::nullopt, scheme},
      {"http://192.168.1.2", std::nullopt, scheme},
      {"ftp://x.example", std::nullopt, scheme},
      {"not a url", std::nullopt, "sync error: the relay address is not a valid URL"},
      {"https://x.example:0", std::nullopt, "sync error: the relay address can't be used"},
      {"https://a..b", std::nullopt, "sync error: the relay address can't be used"},
  };
  AccountDevice d;
  std::string current = d.relay.url();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = d.h().invoke("sync_set_relay_url", {{"url", c.url}});
    if (c.stored) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_TRUE(reply.value.is_null());
      current = *c.stored;
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(message_of(reply), c.message);
    }
    EXPECT_EQ(configured_relay(d), current);
    EXPECT_EQ((*d.relay_client().lock())->base_url, current);
    EXPECT_EQ(sync_config(*d.state<AppState>())->email, d.email);
  }
}

// The address is one that the rules accept, so only the missing connection can be the reason for
// the refusal. The session, its token and the address must all survive.
TEST(SetRelayUrlCommand, OfflineChangesNothing) {
  AccountDevice d;
  d.set_reachability(Reachability::Offline);
  auto reply = d.h().invoke("sync_set_relay_url", {{"url", "https://relay.example.com"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "sync error: you're offline, and this needs a connection to the relay");
  EXPECT_EQ(configured_relay(d), d.relay.url());
  EXPECT_TRUE(session_installed(d));
  EXPECT_TRUE((*d.relay_client().lock())->access_token);
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Offline);
}

TEST(SetRelayUrlCommand, AChangeWhileSignedInEndsTheSessionAndStartsAfresh) {
  AccountDevice d;
  // Named from the email and the current origin, and needed after the change to look for the entry
  // that should be gone.
  const std::string entry = keyring_entry_name(d.email, d.origin);
  // Makes sure that the session is in the keyring to begin with; without this, its absence later
  // would prove nothing.
  ASSERT_TRUE(d.account_store()->session_keyring().read(entry).value());
  // This flag and the refused key below are leftovers from the old relay, planted so that the
  // change has something to clear.
  ASSERT_TRUE(d.state<SyncState>()->set_password_changed_elsewhere("00000000000000a1", true));
  {
    // The block ends before the command runs, so the store's lock is released by then and the sync
    // thread can take it.
    auto held = d.account_store()->lock();
    ASSERT_TRUE((*held)->exec("UPDATE account SET key_refused = 'master-password' WHERE id = 0"));
  }
  // Set to Online so that the later Unknown is visibly the work of the change: what was learned
  // about the old relay says nothing about the new one.
  d.set_reachability(Reachability::Online);

  auto reply = d.h().invoke("sync_set_relay_url", {{"url", "https://relay.example.com"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_FALSE(session_installed(d));
  auto left = d.account_store()->session_keyring().read(entry);
  // The entry counts as gone whether the read fails or comes back empty.
  EXPECT_TRUE(!left || !*left);
  EXPECT_FALSE(account_column(*d.account_store(), "key_refused"));
  EXPECT_FALSE((*d.relay_client().lock())->access_token);
  EXPECT_FALSE((*d.relay_client().lock())->access_expires_at);
  // A vault without an entry reads as a default one, so the flag may be cleared or its whole entry
  // removed.
  EXPECT_FALSE(d.state<SyncState>()->read_vault("00000000000000a1").value().value_or(VaultSyncEntry{}).password_changed_elsewhere);
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Unknown);
  EXPECT_EQ(sync_config(*d.state<AppState>())->email, d.email);
  EXPECT_EQ(account_column(*d.account_store(), "email"), d.email);
}

// A device signed in at its relay, and a second relay to move to.
struct MoveDevice {
  // The order of the members matters, since they are initialised from top to bottom: the target's
  // database lies in the device's folder, the origin needs the running target, and the config is
  // read once the device has written it.
  AccountDevice d;
  test_relay::TestRelay target{d.dir.path() / "target.db"};
  std::string target_origin = *relay_origin(target.url());
  std::string config_before = testing::slurp(d.config_path());

  std::size_t rebinds() { return d.relay_requests("/auth/rebind"); }
};

// Wraps a fixed text so that it fits beside messages that can only be built once the target relay
// has its address. The text is captured by copy, because the parameter is gone when the function
// is called.
std::function<std::string(MoveDevice&)> said(std::string text) {
  return [text](MoveDevice&) { return text; };
}

// The first two refusals come from the health check at the new address, the other three from the
// current relay. Whichever it is, the device must stay signed in where it was.
TEST(RebindRelayCommand, RefusalsLeaveAddressAndSession) {
  struct Case {
    std::string name;
    std::function<std::string(MoveDevice&)> arrange;  // the new address
    std::string password;
    std::function<std::string(MoveDevice&)> message;
    // False for a failed health check: the current relay must then not have been asked for
    // anything.
    bool asks_current_relay;
  };
  const std::vector<Case> cases = {
      {"the new relay answers 503",
       [](MoveDevice& m) {
         m.target.add_fault({{"method", "GET"}, {"path", "/health"}, {"status", 503}});
         return m.target.url();
       },
       std::string(kPassword), [](MoveDevice&) { return std::string("sync error: the relay hit a server error, try again shortly"); },
       false},
      {"the new address is a web server, not a relay",
       [](MoveDevice& m) {
         // Answers the health check with status 200 but with a web page and a null "relay" value,
         // so a good status alone must not pass for a relay. The message is the one for a relay
         // that can't be reached.
         m.target.add_fault({{"method", "GET"}, {"path", "/health"}, {"status", 200}, {"relay", nullptr},
                             {"body", "<html></html>"}});
         return m.target.url();
       },
       std::string(kPassword),
       [](MoveDevice& m) {
         return "sync error: can't reach the relay at " + m.target.url() +
                ". Check that it's running and the address is right";
       },
       false},
      {"a wrong password", [](MoveDevice& m) { return m.target.url(); }, std::string(kOtherPassword),
       said("that isn't this account's password. The account wasn't moved"), true},
      {"a password change in progress",
       [](MoveDevice& m) {
         // Marks the account as being in the middle of a password change, which the current relay
         // looks at when it is asked to rebind.
         m.d.relay.update_rows("accounts", {{"id", m.d.account.id}}, {{"epoch_began_at", 1700000000}});
         return m.target.url();
       },
       std::string(kPassword),
       said("sync error: a password change is in progress on this account. Move it once the change finishes"), true},
      {"a password reset less than a day ago",
       [](MoveDevice& m) {
         // Puts the reset 60 seconds before now by the system clock, well inside the 24 hours. It
         // is worked out when the case runs, since a fixed time would drop out of the window.
         m.d.relay.update_rows("accounts", {{"id", m.d.account.id}},
                               {{"reset_at", static_cast<std::int64_t>(unix_now_secs(system_clock())) - 60}});
         return m.target.url();
       },
       std::string(kPassword),
       said("this account's password was reset less than 24 hours ago; it cannot move to a new address until the "
            "window closes"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MoveDevice m;
    const std::string url = c.arrange(m);
    // Taken between the setup and the command, so that only requests caused by the move are
    // compared.
    const std::size_t current_before = m.d.relay.log().size();
    auto reply = m.d.h().invoke("sync_rebind_relay", {{"newUrl", url}, {"masterPassword", c.password}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message(m));
    EXPECT_EQ(m.rebinds() > 0, c.asks_current_relay);
    if (!c.asks_current_relay) {
      EXPECT_EQ(m.d.relay.log().size(), current_before);
    }
    EXPECT_EQ(m.target.log().size(), 1u);  // the health check alone
    // Compares the whole config file as text, so any rewrite of it shows, not just a changed
    // address.
    EXPECT_EQ(testing::slurp(m.d.config_path()), m.config_before);
    EXPECT_EQ((*m.d.relay_client().lock())->base_url, m.d.relay.url());
    EXPECT_TRUE(session_installed(m.d));
    EXPECT_FALSE(account_column(*m.d.account_store(), "bound_origin"));
  }
}

// These refusals come a step earlier than those above: not even the health check may reach the new
// relay.
TEST(RebindRelayCommand, RefusedBeforeTheHealthCheck) {
  struct Case {
    std::string name;
    DeviceOptions options;
    Reachability reachability;
    // Empty stands for the target relay's address, which isn't known until the loop has started
    // that relay.
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"offline", {}, Reachability::Offline, "", "sync error: you're offline, and this needs a connection to the relay"},
      {"no account", {.with_email = false}, Reachability::Unknown, "", "sync error: no account is signed in"},
      {"an address that is no URL", {}, Reachability::Unknown, "not a url",
       "sync error: the relay address is not a valid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDevice d(c.options);
    test_relay::TestRelay target{d.dir.path() / "target.db"};
    d.set_reachability(c.reachability);
    auto reply = d.h().invoke("sync_rebind_relay",
                              {{"newUrl", c.url.empty() ? target.url() : c.url}, {"masterPassword", kPassword}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_TRUE(target.log().empty());
    EXPECT_EQ(d.relay_requests("/auth/rebind"), 0u);
  }
}

TEST(RebindRelayCommand, MovesTheAccountAndSignsOutAtTheNewAddress) {
  testing::LogCapture log;
  MoveDevice m;
  m.d.set_reachability(Reachability::Online);
  // Typed with blanks around it and a slash at the end. The blanks are dropped, while the slash
  // stays in the stored address.
  auto reply = m.d.h().invoke("sync_rebind_relay", {{"newUrl", " " + m.target.url() + "/ "}, {"masterPassword", kPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());

  const std::string address = m.target.url() + "/";
  EXPECT_EQ(configured_relay(m.d), address);
  EXPECT_EQ(sync_config(*m.d.state<AppState>())->email, m.d.email);
  EXPECT_EQ((*m.d.relay_client().lock())->base_url, address);
  EXPECT_FALSE((*m.d.relay_client().lock())->access_token);
  EXPECT_FALSE(session_installed(m.d));
  // The origin was worked out from the URL without the slash and must still match, so the slash
  // makes no difference to what the credential is bound to.
  EXPECT_EQ(account_column(*m.d.account_store(), "bound_origin"), m.target_origin);
  EXPECT_EQ(account_column(*m.d.account_store(), "kdf_version"), "1");
  EXPECT_EQ(m.d.state<SharedReachability>()->load(), Reachability::Unknown);
  const std::vector<std::string> secrets = {std::string(kPassword)};
  EXPECT_TRUE(m.d.scan_folders(secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());

  // The relay now holds the credential this device derives for the new origin: the same account
  // served at the new address takes a sign-in with the same password.
  const std::string moved_hash = m.d.relay.rows("accounts")[0]["auth_hash"].get<std::string>();
  auto at_target = m.target.create_account(m.d.email);
  // Replaces the hash of the account just created with the moved one, so the sign-in below
  // succeeds only if the device's derivation for the new origin gives that same hash.
  m.target.update_rows("accounts", {{"id", at_target.id}}, {{"auth_hash", moved_hash}});
  auto credential = derive_relay_credential(m.d.email, kPassword, m.target_origin);
  ASSERT_TRUE(credential);
  RelayClient client(m.target.url(), build_relay_agent("0.0.0", Env::process()));
  const AuthHashText hash(credential->auth_hash);
  auto signed_in = relay_login(client, m.d.email, hash.text(), account_verifier(credential->wrapping_key, m.target_origin));
  EXPECT_TRUE(signed_in) << signed_in.error().message();
  auto old_credential = derive_relay_credential(m.d.email, kPassword, m.d.origin);
  // The same email and password give another hash for the old origin, so this shows that the
  // relay's stored hash really was replaced.
  EXPECT_NE(moved_hash, hex_bytes(old_credential->auth_hash.view()));
}

// Both requests concern the relay's address, and their failure on a bad one says nothing about
// whether a relay can be reached.
TEST(RelayAddressRequests, NeverTeachTheReachability) {
  for (const std::uint8_t tag : {kSetRelayUrlTag, kRebindRelayTag}) {
    SCOPED_TRACE(static_cast<int>(tag));
    AccountDevice d;
    OwnQueue own(d);
    // Neither the starting value nor the one a relay's answer would leave behind, so an update in
    // either direction would be noticed.
    d.set_reachability(Reachability::RelayUnreachable);
    // An address the rules refuse fails either request without changing the reachability.
    std::unique_ptr<RequestArguments> arguments;
    // Each tag goes with its own type of arguments, so the two can't share one object.
    if (tag == kSetRelayUrlTag) {
      arguments = std::make_unique<SetRelayUrlArguments>("not a url");
    } else {
      arguments = std::make_unique<RebindRelayArguments>("not a url", SecretBytes(std::string_view(kPassword)));
    }
    auto answer = own.serve(d, tag, std::move(arguments));
    ASSERT_FALSE(answer);
    EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::RelayUnreachable);
  }
}

}  // namespace
}  // namespace tovel::sync
