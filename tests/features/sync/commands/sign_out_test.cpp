// `sync_logout` through the command harness and its sync thread: with the relay gone and with an
// expired access token, the device ends up signed out with every key forgotten while the account
// row's identity and the rest of the configuration stay.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The columns sign-out keeps.
std::vector<std::optional<std::string>> kept_columns(AccountStore& store) {
  auto held = store.lock();
  // Both numbers are cast to text so that the five columns can be read the same way and compared
  // as one list, with a NULL kept apart from an empty string.
  auto stmt = (*held)->prepare(
      "SELECT email, bound_origin, CAST(kdf_version AS TEXT), CAST(device_actor_id AS TEXT), device_label "
      "FROM account WHERE id = 0");
  EXPECT_TRUE(stmt && *stmt->step());
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < 5; ++i) out.push_back(stmt->column_optional_text(i));
  return out;
}

// Removes the first occurrence and returns the text as it was if there is none. The test therefore
// checks first that the configuration has an e-mail line; otherwise an edit that never happened
// could pass.
std::string without_line(std::string text, const std::string& line) {
  const auto at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

TEST(SignOutCommand, EndsTheSessionAndForgetsEveryKey) {
  struct Case {
    std::string name;
    std::function<void(AccountDevice&)> arrange;
    std::function<void(AccountDevice&, std::size_t log_mark, const testing::LogCapture&)> check_relay;
  };
  const std::vector<Case> cases = {
      {"the relay cannot be reached", [](AccountDevice& d) { d.relay.kill(); },
       [](AccountDevice&, std::size_t, const testing::LogCapture& log) {
         // The failed call to the relay is logged exactly once, and the command still answers with
         // success.
         EXPECT_EQ(log.count("sign-out could not end the session on the relay; signing out locally anyway"), 1u);
       }},
      {"the access token has expired",
       [](AccountDevice& d) {
         // The expiry is moved 60 seconds into the past, so the client has to fetch a new access
         // token before it can end the session.
         auto client = d.relay_client().lock();
         (*client)->access_expires_at = static_cast<std::int64_t>(unix_now_secs(system_clock())) - 60;
       },
       [](AccountDevice& d, std::size_t mark, const testing::LogCapture& log) {
         // Only entries from the mark onwards are read, which leaves out the requests of the
         // setup. The paths under /auth/ must then be exactly a refresh followed by a logout, in
         // that order and with no retry.
         std::vector<std::string> session_calls;
         const auto entries = d.relay.log();
         for (std::size_t i = mark; i < entries.size(); ++i) {
           if (entries[i].target.rfind("/auth/", 0) == 0) session_calls.push_back(entries[i].target);
         }
         EXPECT_EQ(session_calls, (std::vector<std::string>{"/auth/refresh", "/auth/logout"}));
         EXPECT_EQ(log.count("sign-out could not end the session on the relay"), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    AccountDevice d;
    const auto id = d.add_vault("notes");
    d.sync_vault(id);
    const VaultId generation = d.generation_of(id);
    const RootId root = d.root_of(id);
    // Unlocking comes before the sign-out so that there are keys to forget; without any, the
    // checks for absent keys would pass on their own.
    ASSERT_TRUE(d.h().invoke("sync_unlock", {{"masterPassword", kPassword}}).ok);
    auto store = d.account_store();
    {
      // The inner block releases the store before kept_columns locks it again.
      auto held = store->lock();
      ASSERT_TRUE((*held)->exec("UPDATE account SET bound_origin = '" + d.origin +
                                "', kdf_version = 1, device_label = 'this device' WHERE id = 0"));
    }
    const auto kept = kept_columns(*store);
    const std::string config_before = testing::slurp(d.config_path());
    ASSERT_NE(config_before.find("email = "), std::string::npos);
    // The copies and the mark are taken after the unlock and before the case's own change, so the
    // comparisons cover what follows and not the setup.
    const std::size_t mark = d.relay.log().size();
    c.arrange(d);

    auto reply = d.h().invoke("sync_logout");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    c.check_relay(d, mark, log);

    auto session = read_installed_session(*store).value();
    EXPECT_FALSE(session.session_origin);
    EXPECT_FALSE(session.refresh_token);
    // Memory is read first; without a desktop keyring the read then fails, with nothing found.
    auto refresh_entry = store->session_keyring().read(keyring_entry_name(d.email, d.origin));
    EXPECT_TRUE(!refresh_entry || !*refresh_entry);
    // Three holders are checked one by one: the keyring with the saved key, the vault's generation
    // key and its history key.
    EXPECT_FALSE(std::static_pointer_cast<MemoryKeyring>(d.keyring)->holds(d.email));
    EXPECT_FALSE(d.state<UnlockedKeys>()->lookup_vault(generation).value());
    EXPECT_FALSE(d.state<UnlockedKeys>()->history_key(root).value());
    // Compared as whole text, so besides the e-mail line no byte of the file may change, comments
    // and order included.
    EXPECT_EQ(testing::slurp(d.config_path()), without_line(config_before, "email = \"" + d.email + "\"\n"));
    EXPECT_EQ(kept_columns(*store), kept);
    EXPECT_FALSE((*d.relay_client().lock())->access_token);

    const auto settings = sync_config(*d.state<AppState>()).value();
    auto key = load_unlocked_account_key(*d.state<SessionKeys>(), settings, unix_now_secs(system_clock()));
    // With no e-mail left in the configuration the lookup names the missing account as its error;
    // it doesn't just report that a key is absent.
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "sync error: no account is signed in");

    const std::vector<std::string> secrets = {std::string(kPassword), text_of(d.wrapping().view())};
    EXPECT_TRUE(d.scan_folders(secrets).empty());
    EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
  }
}

TEST(LogoutRequest, TeachesTheReachabilityNothingAndQueuesNothing) {
  // Offline is one of the states because sign-out has to finish there too, whereas sign-in is
  // refused. Each state must be unchanged afterwards, even though the relay in this test does
  // answer.
  for (const Reachability r : {Reachability::Offline, Reachability::RelayUnreachable, Reachability::Unknown}) {
    SCOPED_TRACE(static_cast<int>(r));
    AccountDevice d;
    OwnQueue own(d);
    d.set_reachability(r);
    auto answer = own.serve(d, kLogoutTag);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(d.state<SharedReachability>()->load(), r);
    EXPECT_EQ(own.queued(), 0u);
    EXPECT_FALSE(own.any_round_pending());
  }
}

}  // namespace
}  // namespace tovel::sync
