// `sync_register`, `sync_request_address_verification` and `sync_verify_address` through the
// command harness and its sync thread against the loopback relay: what is checked before anything
// is sent, what goes out, the two outcomes of a registration, the code's refusals, and no secret
// left behind.
#include <gtest/gtest.h>

#include <functional>

#include "features/sync/account/records.hpp"
#include "features/sync/commands/register.hpp"
#include "sign_in_device.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Calls the three account commands on one device and reads back what its relay received. The
// relay's setting for new accounts is written on construction, before a test can register, because
// it decides which of the two outcomes a registration has.
struct Registration {
  SignInDevice d{false};

  // With verification on, a registration ends as "pending-verification"; with it off, the device
  // is signed in at once.
  explicit Registration(bool verify = true) {
    d.relay.update_rows("relay_settings", {{"id", 0}}, {{"verify_new_accounts", verify ? 1 : 0}});
  }
  // The defaults form a valid registration, so a test spells out only the argument it is about.
  testing::Reply register_account(std::string_view email, std::string_view password = kPassword,
                                  std::string_view device = kDeviceName, std::string_view invitation = "") {
    return d.h().invoke("sync_register", {{"email", email},
                                          {"masterPassword", password},
                                          {"deviceName", device},
                                          {"invitation", invitation}});
  }
  testing::Reply request_code(std::string_view email) {
    return d.h().invoke("sync_request_address_verification", {{"email", email}});
  }
  // The code travels under the key "token", both to the command and on to the relay.
  testing::Reply verify(std::string_view email, std::string_view code, std::string_view password = kPassword) {
    return d.h().invoke("sync_verify_address", {{"email", email}, {"token", code}, {"masterPassword", password}});
  }
  // The bodies the relay was sent at the path, parsed.
  std::vector<json::Value> bodies(std::string_view path) {
    std::vector<json::Value> out;
    for (const auto& e : d.relay.log()) {
      if (e.target == path) out.push_back(*json::parse(e.body));
    }
    return out;
  }
  // Counts requests to any path. Tests compare it before and after a call to tell whether anything
  // went out.
  std::size_t sent() { return d.relay.log().size(); }
};

// Follows one registration from the typed address to the request, the stored session, the
// published kit and the search for leaked secrets.
TEST(RegisterCommand, AnAccountWithoutVerificationIsSignedInWithItsFirstKit) {
  testing::LogCapture log;
  Registration r(false);
  auto reply = r.register_account(" Ann@Example.COM ");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json({{"kind", "registered"}}));

  const auto sent = r.bodies("/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["email"], "ann@example.com");
  // An invitation left empty goes out as JSON null, not as an empty string.
  EXPECT_TRUE(sent[0]["invitation"].is_null());
  // Derives the credential again from the folded address, the password and the relay's origin. A
  // match with the sent hash shows that the command folded the address before deriving, since
  // another spelling would give another hash.
  const auto keys = derive_relay_credential("ann@example.com", kPassword, r.d.origin).value();
  EXPECT_EQ(sent[0]["auth_hash"], hex_bytes(keys.auth_hash.view()));

  // Signed in at once, with the kit minted here and published by the sign-in's kit step.
  EXPECT_EQ(r.d.column("session_origin"), r.d.origin);
  EXPECT_EQ(r.d.configured_email(), "ann@example.com");
  auto kit = recovery_kit(r.d.store()).value();
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->kit_generation, 0u);
  // Pending and published are separate flags: after the sign-in the kit's seed is on the relay,
  // and the kit is still marked pending.
  EXPECT_TRUE(kit->kit_pending);
  EXPECT_TRUE(kit->seed_published);
  EXPECT_EQ(r.d.relay_account("ann@example.com")["kit_generation"], 0);
  EXPECT_TRUE(r.d.relay_account("ann@example.com")["kit_blob"].is_string());

  // Searches for the password and for both values derived from it, in the three folders the app
  // writes to and in the captured log.
  const std::vector<std::string> secrets = {std::string(kPassword), text_of(keys.auth_hash.view()),
                                            text_of(keys.wrapping_key.view())};
  for (const char* folder : {"data", "config", "state"}) {
    EXPECT_TRUE(testing::scan_folder(r.d.h().root() / folder, secrets).empty()) << folder;
  }
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());

  // The same typed text signs in again later.
  ASSERT_TRUE(r.d.login(" Ann@Example.COM ").ok);
}

// The actor id is the one thing that may be stored locally before the address is verified. The
// account columns, the kit and the configured email must all still be missing.
TEST(RegisterCommand, AnAddressToVerifyStopsBeforeAnythingButTheActorId) {
  Registration r;
  auto reply = r.register_account(" Ann@Example.COM ");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json({{"kind", "pending-verification"}, {"email", "ann@example.com"}}));
  EXPECT_TRUE(r.d.store().device_actor_id());
  for (const char* column : {"email", "session_origin", "bound_origin", "kdf_version", "device_label"}) {
    EXPECT_FALSE(r.d.column(column)) << column;
  }
  EXPECT_FALSE(recovery_kit(r.d.store()).value());
  EXPECT_FALSE(r.d.configured_email());
  // The account does exist on the relay at this point, only unverified.
  EXPECT_EQ(r.d.relay_account("ann@example.com")["verified"], 0);
}

// Every row must be turned down on the device itself, which the unchanged request count proves.
TEST(RegisterCommand, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    bool offline;
    std::string message;
  };
  // The lengths lie just outside the limits: 255 bytes where 254 is accepted, 11 characters where
  // 12 are needed, and 129 bytes where 128 are allowed. The address of one blank is empty once
  // trimmed.
  const std::vector<Case> cases = {
      {"offline", "ann@example.com", std::string(kPassword), true,
       "sync error: you're offline, and this needs a connection to the relay"},
      {"no address", " ", std::string(kPassword), false, "sync error: an email address is required"},
      {"255 bytes", address_of(255), std::string(kPassword), false, "sync error: this email address is too long"},
      {"11 characters", "ann@example.com", "elevenchars", false, "sync error: password must be at least 12 characters"},
      {"129 bytes", "ann@example.com", std::string(129, 'p'), false, "sync error: password must be at most 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registration r;
    if (c.offline) r.d.state<SharedReachability>()->store_byte(static_cast<std::uint8_t>(Reachability::Offline));
    // Taken after the device is set up, so requests made by the setup don't count against the
    // command.
    const std::size_t before = r.sent();
    auto reply = r.register_account(c.email, c.password);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(message_of(reply), c.message);
    EXPECT_EQ(r.sent(), before);
  }
}

// Here each registration does reach the relay. The table pairs the typed invitation with the one
// that is sent, and the relay's answer with the message the user sees.
TEST(RegisterCommand, WhatGoesOutAndTheRelaysRefusals) {
  struct Case {
    std::string name;
    std::string email;
    std::string invitation;
    std::function<void(Registration&)> arrange;
    json::Value sent_invitation;
    std::string message;  // empty: pending verification
  };
  // An invitation of blanks is trimmed to nothing and sent as null, while " abc " is sent as "abc"
  // and so matches the relay's setting. "xyz" is sent as typed and turned down by the relay, which
  // has a message of its own.
  const std::vector<Case> cases = {
      {"254 bytes", address_of(254), "", {}, nullptr, ""},
      {"an invitation of blanks", "ann@example.com", " \t ", {}, nullptr, ""},
      {"an invitation with spaces around it", "ann@example.com", " abc ",
       [](Registration& r) { r.d.relay.update_rows("relay_settings", {{"id", 0}}, {{"invitation", "abc"}}); }, "abc",
       ""},
      {"an invitation the relay refuses", "ann@example.com", "xyz",
       [](Registration& r) { r.d.relay.update_rows("relay_settings", {{"id", 0}}, {{"invitation", "abc"}}); }, "xyz",
       "this invitation code isn't valid. Check it, or ask for a new one"},
      {"another refusal", "ann@example.com", "",
       [](Registration& r) {
         // Makes the relay answer 403 with a kind that has no wording of its own here, so the
         // general message has to quote the status and the kind.
         r.d.relay.add_fault(
             {{"kind", "answer"}, {"path", "/auth/register"}, {"status", 403}, {"body", R"({"kind":"foreign"})"}});
       },
       nullptr, "sync error: the relay refused the request (403 foreign)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registration r;
    // Rows without a setup hold an empty function, which would throw if called.
    if (c.arrange) c.arrange(r);
    auto reply = r.register_account(c.email, kPassword, kDeviceName, c.invitation);
    const auto sent = r.bodies("/auth/register");
    // Exactly one request, also when the relay refuses it: a refusal is not tried again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["invitation"], c.sent_invitation);
    if (c.message.empty()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value.value("kind", ""), "pending-verification");
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(message_of(reply), c.message);
    }
  }
}

// The device name matters only to the sign-in that follows the registration. A blank one therefore
// fails the command after the relay has already created the account.
TEST(RegisterCommand, ABlankDeviceNameCreatesTheAccountAndALaterSignInCompletesIt) {
  Registration r(false);
  auto reply = r.register_account("ann@example.com", kPassword, "   ");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(message_of(reply), "sync error: give this device a name");
  // The command reported an error, but the account is there, so registering again would not be the
  // way forward.
  EXPECT_FALSE(r.d.relay_account("ann@example.com").is_null());
  auto kit = recovery_kit(r.d.store()).value();
  ASSERT_TRUE(kit);
  // The kit was minted and kept on this device but not published, because the sign-in that
  // publishes it never finished.
  EXPECT_FALSE(kit->seed_published);
  EXPECT_FALSE(r.d.column("session_origin"));

  // An ordinary sign-in picks up the kit left behind and publishes it, so the account ends up as
  // if the registration had gone through.
  ASSERT_TRUE(r.d.login("ann@example.com").ok);
  EXPECT_EQ(r.d.column("session_origin"), r.d.origin);
  EXPECT_TRUE(recovery_kit(r.d.store()).value()->seed_published);
  EXPECT_TRUE(r.d.relay_account("ann@example.com")["kit_blob"].is_string());
}

TEST(AddressVerification, ACodeIsAskedForAndHandedBack) {
  Registration r;
  ASSERT_TRUE(r.register_account("ann@example.com").ok);
  // Read straight from the relay's own row, which takes the place of opening the mail.
  const std::string first = r.d.relay_account("ann@example.com")["verify_code"].get<std::string>();

  // The code request goes out folded and the relay mails a new code.
  ASSERT_TRUE(r.request_code(" ANN@example.com").ok);
  const auto asked = r.bodies("/auth/request-verification");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], json::Value({{"email", "ann@example.com"}}));
  const std::string code = r.d.relay_account("ann@example.com")["verify_code"].get<std::string>();
  EXPECT_NE(code, first);

  // The old code is refused, the new one accepted; nothing is stored and nobody signed in.
  auto refused = r.verify("ann@example.com", first);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(message_of(refused), "this verification code isn't valid");
  // Sent with blanks around the code and capitals in the address; the request body checked below
  // holds the bare code.
  ASSERT_TRUE(r.verify("Ann@Example.com", " " + code + " ").ok);
  EXPECT_EQ(r.d.relay_account("ann@example.com")["verified"], 1);
  EXPECT_EQ(r.bodies("/auth/verify").back()["token"], code);
  // Verifying takes the password but is no sign-in: no email, session or configured account may
  // appear on the device until the login at the end.
  EXPECT_FALSE(r.d.column("email"));
  EXPECT_FALSE(r.d.column("session_origin"));
  EXPECT_FALSE(r.d.configured_email());

  ASSERT_TRUE(r.d.login("ann@example.com").ok);
}

// Covers which inputs are stopped on the device and which are left to the relay, for both the code
// request and the verification.
TEST(AddressVerification, RefusalsAndLengths) {
  struct Case {
    std::string name;
    std::function<testing::Reply(Registration&)> call;
    bool offline;
    bool sends;
    std::string message;  // empty: success
  };
  // The two commands treat a long address differently: a code request stops at 255 bytes, while a
  // verification sends it and gets the same answer as for a wrong code. The request for 254 bytes
  // succeeds although no account was registered in this test, so its answer doesn't tell whether
  // the address has one.
  const std::vector<Case> cases = {
      {"a code request while offline", [](Registration& r) { return r.request_code("ann@example.com"); }, true, false,
       "sync error: you're offline, and this needs a connection to the relay"},
      {"a verification while offline", [](Registration& r) { return r.verify("ann@example.com", "abc"); }, true, false,
       "sync error: you're offline, and this needs a connection to the relay"},
      {"a code request for 254 bytes", [](Registration& r) { return r.request_code(address_of(254)); }, false, true, ""},
      {"a code request for 255 bytes", [](Registration& r) { return r.request_code(address_of(255)); }, false, false,
       "sync error: this email address is too long"},
      {"a verification for 255 bytes", [](Registration& r) { return r.verify(address_of(255), "abc"); }, false, true,
       "this verification code isn't valid"},
      {"an empty code", [](Registration& r) { return r.verify("ann@example.com", "  "); }, false, false,
       "sync error: a verification code is required"},
      {"a short password", [](Registration& r) { return r.verify("ann@example.com", "abc", "short"); }, false, false,
       "sync error: password must be at least 12 characters"},
      {"no address", [](Registration& r) { return r.request_code(""); }, false, false,
       "sync error: an email address is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registration r;
    if (c.offline) r.d.state<SharedReachability>()->store_byte(static_cast<std::uint8_t>(Reachability::Offline));
    const std::size_t before = r.sent();
    auto reply = c.call(r);
    // Checks both directions: a row that sends must add to the log, and a row refused on the
    // device must leave it alone.
    EXPECT_EQ(r.sent() > before, c.sends);
    if (c.message.empty()) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(message_of(reply), c.message);
    }
    // A command refused for being offline must not change the state it was refused for.
    if (c.offline) {
      EXPECT_EQ(r.d.state<SharedReachability>()->load(), Reachability::Offline);
    }
  }
}

// The three rows through the queue: each answer teaches the reachability, and only a registration
// that signed in queues a kit cover.
TEST(RegisterRequests, RowsThroughTheQueue) {
  AccountDevice d;
  d.relay.update_rows("relay_settings", {{"id", 0}}, {{"verify_new_accounts", 0}});
  // Serves requests one at a time and keeps what they queue afterwards, so the kit covers can be
  // counted.
  OwnQueue own(d);
  // Starts from Unknown, so that Online after the request can only come from the relay's answer.
  d.set_reachability(Reachability::Unknown);
  auto registered = own.serve(d, kRegisterTag,
                              std::make_unique<RegisterArguments>("new@example.com", SecretBytes(kPassword),
                                                                  std::string("desk"), std::string()));
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(*registered, nlohmann::ordered_json({{"kind", "registered"}}));
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
  // The count runs on through the whole test. It is still 1 after the pending registration below,
  // which shows that an account awaiting verification queues no cover.
  EXPECT_EQ(own.kit_covers(), 1u);

  d.relay.update_rows("relay_settings", {{"id", 0}}, {{"verify_new_accounts", 1}});
  auto pending = own.serve(d, kRegisterTag,
                           std::make_unique<RegisterArguments>("other@example.com", SecretBytes(kPassword),
                                                               std::string("desk"), std::string()));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->value("kind", ""), "pending-verification");
  EXPECT_EQ(own.kit_covers(), 1u);

  // Set back to Unknown because the registrations above already left it at Online.
  d.set_reachability(Reachability::Unknown);
  ASSERT_TRUE(own.serve(d, kRequestAddressVerificationTag, std::make_unique<AddressArguments>("other@example.com")));
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::Online);
  // From here nothing answers, so the verification has to fail as unreachable and move the
  // reachability from Online to RelayUnreachable.
  d.relay.kill();
  auto unreachable = own.serve(d, kVerifyAddressTag,
                               std::make_unique<VerifyAddressArguments>("other@example.com", "abc",
                                                                        SecretBytes(kPassword)));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is(AppError::Variant::RelayUnreachable));
  EXPECT_EQ(d.state<SharedReachability>()->load(), Reachability::RelayUnreachable);
  // What remains is the kit cover of the first registration; neither of the address requests has
  // added anything.
  EXPECT_EQ(own.queued(), 1u);
}

}  // namespace
}  // namespace tovel::sync
