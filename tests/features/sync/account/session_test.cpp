// The relay session's rules that need no keyring: the proactive refresh, the session retry, the
// relay side of signing out, and the checks of typed inputs.
#include "features/sync/account/session.hpp"

#include <gtest/gtest.h>

#include "relay_support.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync::test {
namespace {

// A scripted relay stands in for the network, so each test sets the token's expiry and queues the
// answers its refresh and logout will give. The session functions then run against a real account
// store, and the tests check call counts, the timeout in force, log lines and what remains stored.
// Expiries are written as offsets from this constant, which must agree with the time the fixture's
// clock reads. The last tests need neither relay nor store and check only names and typed inputs.
constexpr std::int64_t kNow = 1'700'000'000;

Result<void> ok() { return {}; }
// This is the one error that with_session answers with a refresh; the next one stands for a
// failure that must be passed on as it is.
Result<void> unauthorized() { return std::unexpected(session_unauthorized_error()); }
Result<void> refused() { return std::unexpected(AppError::sync("relay down")); }

struct SessionFixture : AccountFixture {
  std::shared_ptr<AccountStore> store = open();
  ScriptedRelay relay;

  // Installs the session in the store only. The scripted relay's access token is separate, so a
  // test that needs one sets it itself.
  void install(std::string_view origin = "https://relay.example.com:443") {
    ASSERT_TRUE(install_session(*store, NewSession{"a@b.c", std::string(origin), "refresh-token-1", std::nullopt}));
  }
};

TEST(ProactiveRefresh, RefreshesOnlyATokenAboutToExpireOfAnInstalledSession) {
  struct Case {
    std::string_view name;
    std::optional<std::optional<std::int64_t>> token;
    bool installed;
    int refreshes;
  };
  // The limit is 120 seconds, inclusive: 120 is due and 121 is not. An empty inner optional is a
  // token whose expiry is unknown, and it is left alone, while no token at all is refreshed if
  // there is a session to refresh.
  const Case cases[] = {
      {"expires in 120 s", std::optional<std::int64_t>(kNow + 120), true, 1},
      {"expires in 121 s", std::optional<std::int64_t>(kNow + 121), true, 0},
      {"expiry unknown", std::optional<std::int64_t>(), true, 0},
      {"no token", std::nullopt, true, 1},
      {"no token, no session", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    if (c.installed) f.install();
    f.relay.token = c.token;
    // Queued even where no refresh is expected, so a wrong refresh shows up in the count and not
    // as an unscripted error.
    f.relay.refresh_answers.push_back(ok());
    EXPECT_TRUE(refresh_if_due(f.relay, *f.store, f.clock));
    EXPECT_EQ(f.relay.refreshes, c.refreshes);
  }
}

TEST(ProactiveRefresh, AFailureWhileTheTokenIsLiveIsNotAnError) {
  SessionFixture f;
  f.install();
  // 30 seconds is within the 120-second limit but not yet expired, so a refresh is tried and its
  // failure can be tolerated.
  f.relay.token = std::optional<std::int64_t>(kNow + 30);
  f.relay.refresh_answers.push_back(refused());
  testing::LogCapture logs;
  EXPECT_TRUE(refresh_if_due(f.relay, *f.store, f.clock));
  EXPECT_EQ(logs.count("proactive refresh failed; the current access token is still live"), 1u);
  // An expired token leaves nothing to fall back on.
  f.relay.token = std::optional<std::int64_t>(kNow);
  f.relay.refresh_answers.push_back(refused());
  auto expired = refresh_if_due(f.relay, *f.store, f.clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "sync error: relay down");
}

TEST(SessionRetry, RefreshesOnceAfterA401AndOnlyThen) {
  struct Case {
    std::string_view name;
    std::vector<Result<void>> step_answers;
    bool succeeds;
    int refreshes;
    int steps;
  };
  const Case cases[] = {
      {"401 once", {unauthorized(), ok()}, true, 1, 2},
      {"401 twice", {unauthorized(), unauthorized()}, false, 1, 2},
      {"another failure", {refused()}, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    f.install();
    // An hour is far outside the proactive limit, so any refresh counted below was caused by the
    // 401.
    f.relay.token = std::optional<std::int64_t>(kNow + 3600);
    f.relay.refreshed_expiry = kNow + 3600;
    // Only one refresh is scripted, so a second one would fail with its own error as well as raise
    // the count.
    f.relay.refresh_answers.push_back(ok());
    // The step uses its answers up, so it works on a copy and the table stays as it was for the
    // comparison below.
    std::deque<Result<void>> answers(c.step_answers.begin(), c.step_answers.end());
    int steps = 0;
    auto result = with_session<void>(f.relay, *f.store, f.clock, [&]() -> Result<void> {
      ++steps;
      auto answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    });
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      // The caller must get the error of the last step, for two 401s the second one, and not an
      // error about the retry.
      EXPECT_EQ(result.error(), c.step_answers.back().error());
    }
    EXPECT_EQ(f.relay.refreshes, c.refreshes);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(SignOut, RefreshesAnExpiredTokenFirstAndAlwaysUsesTheShortTimeout) {
  SessionFixture f;
  f.install();
  // With an expired token the logout could not be accepted, so the refresh has to come first and
  // both calls are expected.
  f.relay.token = std::optional<std::int64_t>(kNow);  // expired
  f.relay.refreshed_expiry = kNow + 3600;
  f.relay.refresh_answers.push_back(ok());
  f.relay.logout_answers.push_back(ok());
  sign_out(f.relay, *f.store, f.clock);
  EXPECT_EQ(f.relay.refreshes, 1);
  EXPECT_EQ(f.relay.logouts, 1);
  // The counts above show that a refresh and a logout were recorded, so this loop checks both
  // calls.
  for (const auto& timeout : f.relay.timeouts_at_calls) EXPECT_EQ(timeout, std::chrono::seconds{3});
  // The override must be taken off again, or later calls on the same client would keep the short
  // limit.
  EXPECT_EQ(f.relay.timeout, std::nullopt);
}

TEST(SignOut, WithTheRelayDownTheLocalEndStillClearsEverything) {
  SessionFixture f;
  f.install();
  // The token is live, so the logout goes out at once. It gets a 401, the refresh that follows
  // fails too, and sign_out only logs that.
  f.relay.token = std::optional<std::int64_t>(kNow + 3600);
  f.relay.logout_answers.push_back(unauthorized());
  f.relay.refresh_answers.push_back(refused());
  testing::LogCapture logs;
  sign_out(f.relay, *f.store, f.clock);
  EXPECT_EQ(logs.count("sign-out could not end the session on the relay; signing out locally anyway"), 1u);
  EXPECT_EQ(f.relay.timeout, std::nullopt);

  // Signing out on the relay and ending the session locally are two steps. One key of each kind is
  // put in first, so that the checks below can see them go.
  UnlockedKeys unlocked;
  SessionKeys keys(nullptr);
  ASSERT_TRUE(unlocked.insert_generation_key(VaultId{1}, Key32()));
  ASSERT_TRUE(unlocked.insert_history_key(RootId{2}, Key32()));
  ASSERT_TRUE(keys.cache_account_key("a@b.c", Key32(), Key32(), kNow));
  ASSERT_TRUE(end_session_and_forget_keys(f.relay, *f.store, unlocked, keys, std::string("a@b.c"), std::nullopt));
  EXPECT_FALSE(f.relay.token);
  // The row keeps its address: only the session's origin and refresh token are cleared, and a
  // plain logout records no refusal.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account WHERE session_origin IS NULL AND refresh_token IS NULL AND "
                    "email = 'a@b.c' AND key_refused IS NULL"),
            1);
  EXPECT_FALSE(*unlocked.lookup_vault(VaultId{1}));
  EXPECT_FALSE(*unlocked.history_key(RootId{2}));
  EXPECT_FALSE(*keys.cached_account_key("a@b.c", 1000, kNow));
  // The keyring entry is found by address and origin together, so the origin here must be the one
  // install() used.
  EXPECT_FALSE(*f.store->session_keyring().read(keyring_entry_name("a@b.c", "https://relay.example.com:443")));
}

TEST(EndingASession, ARefusedKeyIsRecordedAndALogoutClearsIt) {
  SessionFixture f;
  f.install();
  UnlockedKeys unlocked;
  SessionKeys keys(nullptr);
  // The refusal is passed in with the end of the session and must outlast it in the account row,
  // here with no address given.
  ASSERT_TRUE(end_session_and_forget_keys(f.relay, *f.store, unlocked, keys, std::nullopt, KeyRefusal::MasterPassword));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account WHERE key_refused = 'master-password'"), 1);
  // Installing a new session clears the recorded refusal by itself.
  f.install();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account WHERE key_refused IS NULL AND session_origin IS NOT NULL"), 1);
  ASSERT_TRUE(end_session_and_forget_keys(f.relay, *f.store, unlocked, keys, std::nullopt, std::nullopt));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account WHERE key_refused IS NULL AND session_origin IS NULL"), 1);
}

TEST(SessionNames, TheEntryNameKeepsTheAddressesCase) {
  const std::string origin = "https://relay.example.com:443";
  EXPECT_EQ(keyring_entry_name("a@b.c", origin), "a@b.c\x1f" + origin);
  // Outer spaces are dropped but capitals stay, so two spellings that differ in case get two
  // entries.
  EXPECT_EQ(keyring_entry_name(" A@B.c ", origin), "A@B.c\x1f" + origin);
  EXPECT_EQ(keyring_entry_name(" A@B.c ", origin), keyring_entry_name("A@B.c", origin));
  EXPECT_NE(keyring_entry_name("a@b.c", origin), keyring_entry_name("A@B.c", origin));
}

TEST(TypedInputs, AddressesAndPasswordsAreChecked) {
  EXPECT_EQ(*require_email(" A@B.c ", Reachability::Online), "A@B.c");
  // An e followed by a combining acute accent comes back as the single character é, so both ways
  // of typing an address give the same bytes. Unknown reachability does not block the input; only
  // Offline does, even for a valid address.
  EXPECT_EQ(*require_email("e\xcc\x81@b.c", Reachability::Unknown), "\xc3\xa9@b.c");
  EXPECT_TRUE(require_email("a@b.c", Reachability::Offline).error().is(AppError::Variant::Offline));
  EXPECT_EQ(require_email(" \t ", Reachability::Online).error().message(), "sync error: an email address is required");

  struct Case {
    std::string password;
    std::optional<std::string_view> error;
  };
  std::string twelve_wide;
  for (int i = 0; i < 12; ++i) twelve_wide += "\xc3\xa9";  // é, two bytes each
  std::string decomposed;
  for (int i = 0; i < 6; ++i) decomposed += "e\xcc\x81";  // 12 code points, 6 characters composed
  // The lower limit counts characters after composing and the upper one counts bytes. Twelve é
  // pass although they are 24 bytes, while six decomposed ones are 12 code points but only 6
  // characters and fail. 128 bytes pass and 129 do not.
  const Case cases[] = {
      {"elevenchars", "sync error: password must be at least 12 characters"},
      {"twelve chars", std::nullopt},
      {twelve_wide, std::nullopt},
      {std::string(128, 'a'), std::nullopt},
      {std::string(129, 'a'), "sync error: password must be at most 128 bytes"},
      {decomposed, "sync error: password must be at least 12 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto checked = check_password_policy(c.password);
    EXPECT_EQ(checked.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(checked.error().message(), *c.error);
    }
  }
}

}  // namespace
}  // namespace tovel::sync::test
