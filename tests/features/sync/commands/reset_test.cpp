// The password reset by e-mail through the command harness and its sync thread against the
// loopback relay: what is refused before anything is sent, a reset asked for, completed (the
// device signed in under the new password) and taken back with the previous password or the
// cancel code, and the relay's refusals.
#include <gtest/gtest.h>

#include <functional>

#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/commands/reset.hpp"
#include "sign_in_device.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Drives the four reset commands through the harness of a signed-in-capable device and reads the
// outcome on both sides: the relay's log and account rows, and the device's own account row,
// config and cached key. A reset runs in order, since the request puts the code in the relay's
// account row, the completion spends it under a new password, and an undo or cancel then brings
// the old password back. The table tests build a new device for each case, so no log or session
// carries over.
struct ResetDevice {
  SignInDevice d;

  // The address goes to the command exactly as given, so a test can pass spaces and capitals and
  // see what the command makes of them.
  testing::Reply request(std::string_view email) { return d.h().invoke("sync_reset_request", {{"email", email}}); }
  testing::Reply complete(std::string_view email, std::string_view code, std::string_view password = kNewMasterPassword,
                          std::string_view device = kDeviceName) {
    return d.h().invoke("sync_reset_complete",
                        {{"email", email}, {"token", code}, {"newPassword", password}, {"deviceName", device}});
  }
  // The default is the password the account had before the reset, so a plain `undo(email)` is one
  // the relay can accept after `reset_to_new_password`.
  testing::Reply undo(std::string_view email, std::string_view previous = kPassword) {
    return d.h().invoke("sync_reset_undo", {{"email", email}, {"previousPassword", previous}});
  }
  testing::Reply cancel(std::string_view code) { return d.h().invoke("sync_reset_cancel", {{"token", code}}); }
  // Reads the code straight from the relay's row for `d.email`, in place of opening the e-mail.
  // The column must hold a string by then, so call it for `reset_code` only after a request.
  std::string code(std::string_view column) { return d.relay_account(d.email)[std::string(column)].get<std::string>(); }
  // Keeps log order and repeats, so comparing the result with a one-element list checks both the
  // address sent and that the path was called just once.
  std::vector<std::string> emails_sent(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& e : d.relay.log()) {
      if (e.target == path) out.push_back(json::parse(e.body)->at("email").get<std::string>());
    }
    return out;
  }
  // A reset requested and completed under the new password.
  void reset_to_new_password() {
    // A failed ASSERT leaves only this helper, not the test that called it; the caller runs on
    // with whatever state was reached.
    ASSERT_TRUE(request(d.email).ok);
    auto done = complete(d.email, code("reset_code"));
    ASSERT_TRUE(done.ok) << done.value.dump();
  }
};

TEST(ResetCommands, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::function<testing::Reply(ResetDevice&)> call;
    bool offline;
    std::string message;
  };
  const std::string offline = "sync error: you're offline, and this needs a connection to the relay";
  // The offline cancel also has an empty code yet expects the offline message, which pins the
  // order: reachability is checked before the arguments. The cases with `false` leave the
  // reachability alone, so their message comes from the argument check.
  const std::vector<Case> cases = {
      {"request offline", [](ResetDevice& r) { return r.request("ann@example.com"); }, true, offline},
      {"complete offline", [](ResetDevice& r) { return r.complete("ann@example.com", "code"); }, true, offline},
      {"undo offline", [](ResetDevice& r) { return r.undo("ann@example.com"); }, true, offline},
      {"cancel offline with no code", [](ResetDevice& r) { return r.cancel(""); }, true, offline},
      {"a request for 255 bytes", [](ResetDevice& r) { return r.request(address_of(255)); }, false,
       "sync error: this email address is too long"},
      {"a blank reset code", [](ResetDevice& r) { return r.complete("ann@example.com", " "); }, false,
       "sync error: a reset code is required"},
      {"a blank device name",
       [](ResetDevice& r) { return r.complete("ann@example.com", "code", kNewMasterPassword, "  "); }, false,
       "sync error: give this device a name"},
      {"a short new password", [](ResetDevice& r) { return r.complete("ann@example.com", "code", "short"); }, false,
       "sync error: password must be at least 12 characters"},
      {"a blank cancel code", [](ResetDevice& r) { return r.cancel(" \t"); }, false,
       "sync error: a cancel code is required"},
      {"no address", [](ResetDevice& r) { return r.undo(" "); }, false, "sync error: an email address is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDevice r;
    if (c.offline) r.d.state<SharedReachability>()->store_byte(static_cast<std::uint8_t>(Reachability::Offline));
    // Taken after the device is set up, so requests made during set-up don't count; an equal size
    // afterwards means the refused command sent nothing.
    const std::size_t before = r.d.relay.log().size();
    auto reply = c.call(r);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(r.d.relay.log().size(), before);
  }
}

// These inputs pass the device's own checks and are turned down by the relay. The 255-byte address
// that a request refuses locally is sent on by a completion and an undo, and the 12-character
// minimum for a new password doesn't stop an 11-character previous one.
TEST(ResetCommands, TheRelaysRefusalsSayWhy) {
  struct Case {
    std::string name;
    std::function<testing::Reply(ResetDevice&)> call;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a completion with a wrong code", [](ResetDevice& r) { return r.complete("ann@example.com", "wrong"); },
       "/auth/reset/complete",
       "this reset code isn't valid for this email. Check both, or send a new reset code and use the newest"},
      {"a completion for 255 bytes", [](ResetDevice& r) { return r.complete(address_of(255), "wrong"); },
       "/auth/reset/complete",
       "this reset code isn't valid for this email. Check both, or send a new reset code and use the newest"},
      {"an undo with no reset, an 11-character password and 255 bytes",
       [](ResetDevice& r) { return r.undo(address_of(255), "elevenchars"); }, "/auth/reset/undo",
       AppError::reset_undo_refused().message()},
      {"a cancel with a foreign code", [](ResetDevice& r) { return r.cancel("foreign"); }, "/auth/reset/cancel",
       "the reset wasn't cancelled: more than 24 hours have passed, or the cancel code isn't the one from this reset's "
       "email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDevice r;
    // Signed in first, so that there is a session a refused reset could disturb; the checks after
    // the call compare against it.
    ASSERT_TRUE(r.d.login(r.d.email).ok);
    const auto origin_before = r.d.column("session_origin");
    auto reply = c.call(r);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    std::size_t sent = 0;
    // Counts exact matches of the path. One means the command did reach the relay and didn't try
    // again after the refusal.
    for (const auto& e : r.d.relay.log()) sent += e.target == c.path ? 1 : 0;
    EXPECT_EQ(sent, 1u);
    // The device's session is as it was.
    EXPECT_EQ(r.d.column("session_origin"), origin_before);
    EXPECT_TRUE(r.d.client_signed_in());
  }
}

TEST(ResetCommands, ATypedAddressIsResetCompletedAndUndone) {
  ResetDevice r;
  ASSERT_TRUE(r.request(" Ann@EXAMPLE.com ").ok);
  // The code is padded with spaces as a pasted one might be, and the completion must still match
  // it.
  auto done = r.complete(" Ann@EXAMPLE.com ", " " + r.code("reset_code") + " ");
  ASSERT_TRUE(done.ok) << done.value.dump();
  // Signed in under the new password exactly as a sign-in does.
  EXPECT_EQ(r.d.column("email"), r.d.email);
  EXPECT_EQ(r.d.column("session_origin"), r.d.origin);
  EXPECT_EQ(r.d.column("device_label"), std::string(kDeviceName));
  EXPECT_EQ(r.d.configured_email(), r.d.email);
  EXPECT_TRUE(r.d.client_signed_in());
  // The hash is derived from `d.email`, not the typed form, so it matches only if the command
  // normalised the address before deriving the key.
  EXPECT_EQ(r.d.relay_account(r.d.email)["auth_hash"], r.d.auth_hash_hex(r.d.email, kNewMasterPassword));
  // The completion must also leave the account key unlocked in the session, equal to the wrapping
  // key derived from the new password.
  auto cached = load_unlocked_account_key(*r.d.state<SessionKeys>(), sync_config(*r.d.state<AppState>()).value(),
                                          unix_now_secs(system_clock()));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == derive_relay_credential(r.d.email, kNewMasterPassword, r.d.origin).value().wrapping_key);

  // A marker value: the 1 expected after the undo can then only have been written by the undo.
  r.d.exec("UPDATE account SET kdf_version = 2 WHERE id = 0");
  ASSERT_TRUE(r.undo(" Ann@EXAMPLE.com ").ok);
  EXPECT_EQ(r.d.relay_account(r.d.email)["auth_hash"], r.d.auth_hash_hex(r.d.email, kPassword));
  EXPECT_EQ(r.d.column("kdf_version"), "1");
  for (const char* path : {"/auth/reset/request", "/auth/reset/complete", "/auth/reset/undo"}) {
    EXPECT_EQ(r.emails_sent(path), std::vector<std::string>{"ann@example.com"}) << path;
  }
  ASSERT_TRUE(r.d.login(r.d.email, kPassword).ok);
}

TEST(ResetCommands, AnUndoForAnotherConfiguredAccountWritesNothing) {
  ResetDevice r;
  r.reset_to_new_password();
  // The device has since signed in to another account.
  ASSERT_TRUE(write_sync_config(*r.d.state<AppState>(), SyncConfig{r.d.relay.url(), "bob@example.com", std::nullopt}));
  // The same marker as in the undo test above, with the opposite outcome: the undo succeeds at the
  // relay, but the configured account is now bob's, so the device's row must keep its 2.
  r.d.exec("UPDATE account SET kdf_version = 2 WHERE id = 0");
  ASSERT_TRUE(r.undo(r.d.email).ok);
  EXPECT_EQ(r.d.column("kdf_version"), "2");
}

TEST(ResetCommands, TheCancelCodeTakesTheResetBack) {
  ResetDevice r;
  r.reset_to_new_password();
  // Copied out before the cancel, because the same code is sent a second time once the relay has
  // used it.
  const std::string cancel_code = r.code("cancel_code");
  ASSERT_TRUE(r.cancel(" " + cancel_code + " ").ok);
  EXPECT_EQ(r.d.relay_account(r.d.email)["auth_hash"], r.d.auth_hash_hex(r.d.email, kPassword));
  // Once taken back, the code is spent.
  auto again = r.cancel(cancel_code);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value.value("kind", ""), "ResetCancelRefused");
}

// The four rows through the queue: a completion queues one kit cover for an account with a kit,
// every answer teaches the reachability.
TEST(ResetRequests, RowsThroughTheQueue) {
  AccountDevice d;
  // The kit has to exist and be published before the reset, since the cover counted below is
  // queued for an account that has one.
  ASSERT_TRUE(mint_account_kit(*d.account_store(), d.email, d.wrapping().view(), 0));
  ASSERT_TRUE(publish_account_kit_seed(*d.account_store(), d.wrapping().view(), d.relay_client()).value());
  OwnQueue own(d);
  // Set back to Unknown before a request, so that a later Online can only come from the answer to
  // that request.
  d.set_reachability(Reachability::Unknown);
  ASSERT_TRUE(own.serve(d, kResetRequestTag, std::make_unique<ResetRequestArguments>(d.email)));
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
  std::string code;
  for (const auto& row : d.relay.rows("accounts")) {
    if (row["email"] == d.email) code = row["reset_code"].get<std::string>();
  }
  auto done = own.serve(d, kResetCompleteTag,
                        std::make_unique<ResetCompleteArguments>(d.email, code, SecretBytes(kNewMasterPassword),
                                                                 std::string("desk")));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(own.kit_covers(), 1u);

  d.set_reachability(Reachability::Unknown);
  auto refused = own.serve(d, kResetCancelTag, std::make_unique<ResetCancelArguments>("foreign"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::ResetCancelRefused));
  // The refused cancel leaves the value at Unknown, so the Online expected next is owed to the
  // undo alone.
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Unknown);
  ASSERT_TRUE(own.serve(d, kResetUndoTag, std::make_unique<ResetUndoArguments>(d.email, SecretBytes(kPassword))));
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
  // Still the one cover from the completion: neither the refused cancel nor the undo adds another.
  EXPECT_EQ(own.kit_covers(), 1u);
}

}  // namespace
}  // namespace tovel::sync
