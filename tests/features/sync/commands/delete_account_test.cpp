// `sync_delete_account` through the command harness, its sync thread and the loopback relay: the
// refusals made before anything is sent, the relay's refusals in their sentences with the account
// rows kept, and a deletion that forgets the rows and signs out.
#include <gtest/gtest.h>

#include <functional>

#include "account_device.hpp"
#include "features/sync/commands/delete_account.hpp"
#include "features/sync/config/sync_config.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Account deletion is run both as a command and as a request served by the test itself. The
// refusal table plants a recovery_kit row, arranges a fault on the device or in the relay's
// tables, and checks that the account, the row and the config file all survive. The success test
// unlocks first so there is something to remove, then looks through the store, config, keyring and
// relay client. The last test serves its requests from an OwnQueue and watches the shared
// reachability around them.
TEST(DeleteAccountCommand, RefusalsLeaveTheAccountInPlace) {
  struct Case {
    std::string name;
    DeviceOptions options;
    std::function<void(AccountDevice&)> arrange;
    std::string password;
    std::string message;
    bool reaches_relay;
  };
  const std::vector<Case> cases = {
      {"offline", {}, [](AccountDevice& d) { d.set_reachability(Reachability::Offline); }, std::string(kPassword),
       "sync error: you're offline, and this needs a connection to the relay", false},
      {"no account signed in", {.with_email = false}, [](AccountDevice&) {}, std::string(kPassword),
       "sync error: no account is signed in", false},
      {"a wrong password", {}, [](AccountDevice&) {}, std::string(kOtherPassword),
       "that isn't this account's password. Nothing was deleted", true},
      {"a password reset less than a day ago", {},
       [](AccountDevice& d) {
         // The reset is dated 60 seconds ago, so 86,340 of the 86,400 seconds in a day still have
         // to pass and the relay refuses.
         d.relay.update_rows("accounts", {{"id", d.account.id}},
                             {{"reset_at", static_cast<std::int64_t>(unix_now_secs(system_clock())) - 60}});
       },
       std::string(kPassword),
       "this account's password was reset less than 24 hours ago, so it can't be deleted until 24 hours have passed",
       true},
      {"a password changed on another device", {},
       [](AccountDevice& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"superseded", 1}}); },
       std::string(kPassword),
       "Your password changed on another device. Sign in again with the new one, then delete if you still want to. "
       "Nothing was deleted.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options have to be given when the device is built, whereas arrange changes a device that
    // already exists.
    AccountDevice d(c.options);
    auto store = d.account_store();
    {
      // The inner block releases the store's lock before arrange and the command run, as they may
      // need the same store.
      auto held = store->lock();
      ASSERT_TRUE((*held)->exec("INSERT INTO recovery_kit (id, email, wrapped_seed) VALUES (0, '" + d.email + "', x'00')"));
    }
    c.arrange(d);
    // The config is read after arrange, so a change made by the arrangement itself isn't taken for
    // one made by the command.
    const std::string config_before = testing::slurp(d.config_path());

    auto reply = d.h().invoke("sync_delete_account", {{"masterPassword", c.password}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    // Comparing two booleans checks both directions: the local refusals must send no account
    // request, and the others must send at least one.
    EXPECT_EQ(d.relay_requests("/account") > 0, c.reaches_relay);
    EXPECT_EQ(d.relay.rows("accounts").size(), 1u);
    EXPECT_EQ(count_rows(*store, "recovery_kit"), 1);
    EXPECT_EQ(testing::slurp(d.config_path()), config_before);
  }
}

TEST(DeleteAccountCommand, DeletesTheRelayAccountTheRowsAndSignsOut) {
  // The capture opens before the device is built, so the password scan at the end covers the log
  // of the setup and the unlock too.
  testing::LogCapture log;
  AccountDevice d;
  auto store = d.account_store();
  {
    auto held = store->lock();
    ASSERT_TRUE((*held)->exec("INSERT INTO recovery_kit (id, email, wrapped_seed) VALUES (0, '" + d.email + "', x'00')"));
    // The kit row and the bound origin are filled in beforehand; otherwise the checks that they
    // are gone could pass without anything being deleted.
    ASSERT_TRUE((*held)->exec("UPDATE account SET bound_origin = '" + d.origin + "', kdf_version = 1 WHERE id = 0"));
  }
  ASSERT_TRUE(d.h().invoke("sync_unlock", {{"masterPassword", kPassword}}).ok);
  // This proves that the unlock stored a keyring entry, which gives the later check for its
  // absence a meaning.
  ASSERT_TRUE(std::static_pointer_cast<MemoryKeyring>(d.keyring)->holds(d.email));

  auto reply = d.h().invoke("sync_delete_account", {{"masterPassword", kPassword}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_TRUE(d.relay.rows("accounts").empty());
  EXPECT_EQ(count_rows(*store, "recovery_kit"), 0);
  // The lambda runs at once and returns the two values, so the statement and the lock are gone
  // before the next checks. The step has to find a row: the account row itself stays, with both
  // origins null.
  auto held_bound = [&] {
    auto held = store->lock();
    auto stmt = (*held)->prepare("SELECT bound_origin, session_origin FROM account WHERE id = 0");
    EXPECT_TRUE(stmt && *stmt->step());
    return std::pair(stmt->column_optional_text(0), stmt->column_optional_text(1));
  }();
  EXPECT_FALSE(held_bound.first);
  EXPECT_FALSE(held_bound.second);
  EXPECT_FALSE(sync_config(*d.state<AppState>())->email);
  EXPECT_FALSE(std::static_pointer_cast<MemoryKeyring>(d.keyring)->holds(d.email));
  EXPECT_FALSE((*d.relay_client().lock())->access_token);
  // The master password must not turn up in the device's folders or in the captured log.
  const std::vector<std::string> secrets = {std::string(kPassword)};
  EXPECT_TRUE(d.scan_folders(secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
}

TEST(DeleteAccountRequest, AWrongPasswordLeavesTheReachabilityAndASuccessSetsItOnline) {
  AccountDevice d;
  OwnQueue own(d);
  // Starting from Unknown makes either outcome visible: the refusal has to leave it alone and the
  // success has to move it to Online.
  d.set_reachability(Reachability::Unknown);
  auto refused = own.serve(d, kDeleteAccountTag,
                           std::make_unique<DeleteAccountArguments>(SecretBytes(std::string_view(kOtherPassword))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Unknown);
  // The refused attempt left the account in place, so the same device can now delete it. Arguments
  // are handed over by unique_ptr, hence a new set for the second request.
  auto deleted =
      own.serve(d, kDeleteAccountTag, std::make_unique<DeleteAccountArguments>(SecretBytes(std::string_view(kPassword))));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
  // Both requests were taken off the queue, the refused one included.
  EXPECT_EQ(own.queued(), 0u);
}

}  // namespace
}  // namespace tovel::sync
