// The relay session over the real client and the loopback relay: the refresh and what it changes
// on the client and in the account store, the logout, and the session retry of a step.
#include <gtest/gtest.h>

#include <thread>

#include "features/sync/client/devices/devices.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/client/session/token_response.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::SignedIn;

constexpr std::string_view kTrace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

sync_protocol::Key32 capability() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  return sync_protocol::Key32(sync_protocol::KeyView(bytes));
}

Result<std::uint64_t> attest(SignedIn& d, const Clock& clock = system_clock()) {
  const std::vector<std::uint8_t> body(40, 7);
  return put_device_attestation_with_session(d.shared, *d.store, body, capability(), clock, d.pacing);
}

TEST(RelayRefresh, RotatesBothTokensAndClearsTheSessionFlags) {
  SignedIn d;
  d.store->set_session_expired(true);
  d.store->record_suspension(std::string("old notice"));
  ASSERT_TRUE(refresh_session(d.shared, *d.store, d.pacing));
  const json::Value row = d.session_row();
  EXPECT_EQ(d.client().access_token, row["access_token"].get<std::string>());
  EXPECT_EQ(d.client().access_expires_at, row["access_expires_at"].get<std::int64_t>());
  EXPECT_NE(row["refresh_token"].get<std::string>(), d.session.refresh_token);
  auto held = d.store->session_keyring().read(keyring_entry_name(d.email, d.origin));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->text(), row["refresh_token"].get<std::string>());
  EXPECT_EQ(d.stored_refresh_column(), std::nullopt);
  EXPECT_FALSE(d.store->session_expired());
  EXPECT_FALSE(d.store->suspended());
  for (const auto& found :
       testing::scan_folder(d.data_root, {d.session.refresh_token, row["refresh_token"].get<std::string>()})) {
    ADD_FAILURE() << "refresh token found in " << found.where;
  }
  // Exactly the token in a compact body, without the relay protocol header.
  const auto log = d.relay.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "{\"refresh_token\":\"" + d.session.refresh_token + "\"}");
  for (const auto& h : log[0].headers) {
    EXPECT_NE(h.name, "tovel-relay");
    EXPECT_NE(h.name, "authorization");
  }

  // A restart keeps no token in memory: the session reads as expired and nothing is sent.
  d.store = d.open_store(nullptr);
  auto again = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(AppError::Variant::SessionExpired));
  EXPECT_EQ(d.relay.log().size(), 1u);
}

TEST(RelayRefresh, ARejectedSessionExpiresAndTheNextCallSendsNothing) {
  SignedIn d;
  d.relay.update_rows("sessions", {{"actor", d.session.actor}}, {{"refresh_expires_at", 0}});
  d.store->record_suspension(std::nullopt);
  auto refreshed = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "sync error: the relay session has expired. Sign in again");
  EXPECT_EQ(refreshed.error().variant(), AppError::Variant::Traced);
  EXPECT_TRUE(d.store->session_expired());
  EXPECT_FALSE(d.store->suspended());
  EXPECT_FALSE(d.client().access_token);
  const std::size_t sent = d.relay.log().size();
  const std::vector<std::uint8_t> body(8, 1);
  auto next = put_device_attestation(d.shared, body, capability(), d.pacing);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "sync error: you're not signed in. Sign in first");
  EXPECT_EQ(d.relay.log().size(), sent);
}

TEST(RelayRefresh, ATracedRejectionKeepsTheRelaysTraceId) {
  SignedIn d;
  d.relay.add_fault({{"path", "/auth/refresh"}, {"status", 401}, {"traceparent", kTrace}});
  auto refreshed = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(refreshed);
  ASSERT_NE(refreshed.error().trace_id(), nullptr);
  EXPECT_EQ(*refreshed.error().trace_id(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_TRUE(refreshed.error().is(AppError::Variant::SessionExpired));
}

TEST(RelayRefresh, AServerErrorChangesNothingAndASuspensionIsRecorded) {
  SignedIn d;
  d.relay.add_fault(answer("/auth/refresh", 503));
  auto busy = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "sync error: the relay hit a server error, try again shortly");
  EXPECT_EQ(d.relay.log().size(), 1u);
  EXPECT_EQ(d.client().access_token, d.session.access_token);
  EXPECT_FALSE(d.store->session_expired());

  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"suspended", 1}, {"suspension_sentence", "Unpaid bill"}});
  auto suspended = refresh_session(d.shared, *d.store, d.pacing);
  ASSERT_FALSE(suspended);
  const auto* payload = suspended.error().innermost().payload<err::AccountSuspended>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->sentence, "Unpaid bill");
  EXPECT_TRUE(d.store->suspended());
  EXPECT_EQ(d.store->suspension_notice(), "Unpaid bill");
  EXPECT_EQ(d.client().access_token, d.session.access_token);
}

TEST(RelayRefresh, WithoutAUsableSessionNothingIsSent) {
  struct Case {
    const char* name;
    std::function<void(SignedIn&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another relay's session",
       [](SignedIn& d) {
         ASSERT_TRUE(install_session(*d.store, NewSession{d.email, "https://elsewhere.example.com:443", "tok", {}}));
       },
       "sync error: the relay session has expired. Sign in again"},
      {"no session", [](SignedIn& d) { ASSERT_TRUE(end_session(*d.store)); },
       "sync error: the relay session has expired. Sign in again"},
      {"a token that is not text",
       [](SignedIn& d) {
         const std::uint8_t bad[] = {0xff, 0xfe, 0x41};
         ASSERT_TRUE(d.store->session_keyring().write(keyring_entry_name(d.email, d.origin), bad));
       },
       "sync error: the keyring's refresh token is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn d;
    testing::LogCapture logs;
    c.arrange(d);
    auto refreshed = refresh_session(d.shared, *d.store, d.pacing);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message(), c.message);
    EXPECT_TRUE(d.relay.log().empty());
    if (std::string_view(c.name) == "another relay's session") {
      EXPECT_EQ(logs.count("belongs to another relay address"), 1u);
      EXPECT_FALSE(d.client().access_token);
    }
  }
}

TEST(RelayRefresh, ASessionEndedWhileTheRefreshRanKeepsTheOldAccessToken) {
  SignedIn d;
  const std::uint64_t hold = d.relay.hold("POST", "/auth/refresh");
  std::optional<Result<void>> refreshed;
  std::thread worker([&] { refreshed = refresh_session(d.shared, *d.store, d.pacing); });
  ASSERT_EQ(d.relay.wait_held(hold), "held");
  ASSERT_TRUE(end_session(*d.store));
  d.relay.release(hold);
  worker.join();
  ASSERT_TRUE(refreshed && !*refreshed);
  EXPECT_EQ(refreshed->error().message(), "sync error: no relay session; sign in first");
  EXPECT_EQ(d.client().access_token, d.session.access_token);
}

TEST(TokenResponse, OptionalMembersAndStrictTypes) {
  const std::string base =
      R"("access_token":"a","refresh_token":"r","access_expires_at":5,"refresh_expires_at":-6,"account_instance":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])";
  auto plain = read_token_response("{" + base + "}");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->key_epoch, std::nullopt);
  EXPECT_FALSE(plain->kit_required);
  EXPECT_EQ(plain->refresh_expires_at, -6);
  EXPECT_EQ(plain->account_instance[15], 16);
  auto full = read_token_response("{" + base + R"(,"key_epoch":4,"kit_required":true,"extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->key_epoch, 4u);
  EXPECT_TRUE(full->kit_required);
  for (const std::string& bad : std::vector<std::string>{
           "{" + base + R"(,"kit_required":null})",
           R"({"access_token":"a","refresh_token":"r","access_expires_at":5,"refresh_expires_at":6,"account_instance":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
        "{" + base + R"(,"access_token":"b"})", std::string("{\"access_token\":\"a\"}")}) {
    auto read = read_token_response(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message().rfind("sync error: the relay answered, but its response couldn't be read", 0), 0u);
  }
}

TEST(RelayLogout, EndsTheSessionOnTheRelayAndChangesNothingHere) {
  struct Case {
    std::optional<json::Value> fault;
    std::optional<std::string> error;  // none: success
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {json::Value{{"path", "/auth/logout"}, {"status", 200}, {"body", "not json at all"}}, std::nullopt},
      {json::Value{{"path", "/auth/logout"}, {"status", 200}, {"relay", nullptr}}, "sync error: can't reach the relay"},
      {json::Value{{"path", "/auth/logout"}, {"status", 410}}, "sync error: the relay refused the request (410 rejected)"},
  };
  for (const auto& c : cases) {
    SignedIn d;
    if (c.fault) d.relay.add_fault(*c.fault);
    auto out = logout_session(d.client(), d.pacing);
    SCOPED_TRACE(c.error.value_or("success"));
    EXPECT_EQ(d.relay.log().size(), 1u);
    if (!c.error) {
      EXPECT_TRUE(out) << out.error().message();
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message().rfind(*c.error, 0), 0u) << out.error().message();
    }
    EXPECT_EQ(d.client().access_token, d.session.access_token);
    EXPECT_TRUE(read_installed_session(*d.store)->session_origin);
  }
  // A real logout ends the relay's session.
  SignedIn d;
  ASSERT_TRUE(logout_session(d.client(), d.pacing));
  EXPECT_TRUE(d.session_row().is_null());
}

TEST(RelaySignOut, AStalledRelayIsCutOffByTheThreeSecondDeadline) {
  SignedIn d;
  d.relay.add_fault({{"path", "/auth/logout"}, {"kind", "stall"}, {"stall_ms", 10'000}});
  ClientAccountRelay relay(d.shared, d.pacing);
  const auto start = std::chrono::steady_clock::now();
  sign_out(relay, *d.store, system_clock());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2'900));
  EXPECT_LT(took, std::chrono::milliseconds(8'000));
  EXPECT_EQ(d.client().call_deadline, std::nullopt);
  ASSERT_TRUE(end_session(*d.store));
  EXPECT_FALSE(read_installed_session(*d.store)->session_origin);
}

TEST(RelaySessionRetry, OneRefreshAndOneRetryAfterA401Only) {
  {
    SignedIn d;
    d.relay.add_fault(answer("/devices/attest", 401));
    d.relay.add_fault(answer("/devices/attest", 401));
    auto out = attest(d);
    ASSERT_FALSE(out);
    EXPECT_TRUE(error_is_session_unauthorized(out.error()));
    EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
    EXPECT_EQ(d.requests_to("/devices/attest"), 2u);
  }
  {
    SignedIn d;
    d.relay.add_fault(answer("/devices/attest", 401));
    auto out = attest(d);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, 1u);
    EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
  }
  {
    SignedIn d;
    d.relay.add_fault(answer("/devices/attest", 403));
    auto out = attest(d);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "sync error: the relay refused the request (403 foreign)");
    EXPECT_EQ(d.requests_to("/auth/refresh"), 0u);
  }
}

TEST(RelaySessionRetry, ATokenExpiringWithinTwoMinutesIsRefreshedFirst) {
  for (const std::int64_t ahead : {120, 121}) {
    SignedIn d;
    FakeClock clock{std::chrono::system_clock::now()};
    d.client().access_expires_at = static_cast<std::int64_t>(unix_now_secs(clock)) + ahead;
    ASSERT_TRUE(attest(d, clock));
    EXPECT_EQ(d.requests_to("/auth/refresh"), ahead == 120 ? 1u : 0u) << ahead;
    EXPECT_EQ(d.requests_to("/devices/attest"), 1u);
  }
}

}  // namespace
}  // namespace tovel::sync
