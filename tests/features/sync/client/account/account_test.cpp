// The account's requests against the loopback relay: their exact bodies, how each reads the
// relay's refusals, the session retry of the deletion and the credential's move, and the
// suspension bookkeeping after an account call.
#include <gtest/gtest.h>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "support/log_capture.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::SignedIn;

constexpr std::string_view kPassword = "correct horse battery staple";

std::string hex_text(sync_protocol::KeyView key) { return std::string(AuthHashText(key).text()); }

std::string numbers(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::array<std::uint8_t, 32> some_verifier() {
  std::array<std::uint8_t, 32> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(250 - i);
  return v;
}

// A plain pooled request after the operation under test.
Result<std::string> health(SignedIn& d) {
  const RelayOperation& op = relay_ops::authed_get_json;
  const RelayBuild build = [](const RelayClient& c, const std::optional<std::string>&) {
    return c.get(relay_url(c.base_url, "/health"), false);
  };
  const RelayJudge<std::string> judge = [&op](RelayClient& c, const RelayHttpAnswer& a) {
    return judge_relay_answer(c, op, a, system_clock());
  };
  return run_relay_operation<std::string>(d.client(), op, false, build, judge, d.pacing);
}

bool starts_with(const AppError& e, std::string_view text) { return e.message().rfind(text, 0) == 0; }

// A relay account whose stored auth hash is the one `email` and the password give for this relay.
struct WithAccount : SignedIn {
  AccountCredential credential;
  std::string hash;
  explicit WithAccount(std::string mail = "a@example.com")
      : SignedIn(nullptr, std::move(mail)), credential(*derive_relay_credential(email, kPassword, origin)),
        hash(hex_text(credential.auth_hash)) {
    relay.update_rows("accounts", {{"id", account.id}}, {{"auth_hash", hash}});
  }
};

TEST(AccountCredential, BoundToTheOriginAndTheEmailAsTyped) {
  auto here = *derive_relay_credential(" A@Example.com ", kPassword, "https://relay.example.com:443");
  auto there = *derive_relay_credential("A@Example.com", kPassword, "https://other.example.com:443");
  auto lower = *derive_relay_credential("a@example.com", kPassword, "https://relay.example.com:443");
  auto exact = *sync_protocol::derive_account_keys(
      "A@Example.com", kPassword, 1,
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>("https://relay.example.com:443"), 29));
  EXPECT_TRUE(here.auth_hash == exact.auth_hash);
  EXPECT_FALSE(here.auth_hash == there.auth_hash);
  EXPECT_TRUE(here.wrapping_key == there.wrapping_key);
  EXPECT_FALSE(here.auth_hash == lower.auth_hash);
  const std::string text = hex_text(here.auth_hash);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

  zeroize_credential(here);
  for (const auto* key : {&here.auth_hash, &here.wrapping_key, &here.attest_key}) {
    EXPECT_TRUE(std::ranges::all_of(key->view(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(SettleSessionAfterCall, WhatEachOutcomeDoesToTheSuspensionNotice) {
  struct Case {
    const char* name;
    std::optional<AppError> failure;  // none: success
    bool suspended_before;
    bool suspended_after;
    std::optional<std::string> notice_after;
  };
  const AppError suspended =
      AppError::traced("aa", AppError::traced("bb", AppError::account_suspended({.sentence = std::string("Paused")})));
  const std::vector<Case> cases = {
      {"suspension under two trace layers", suspended, false, true, "Paused"},
      {"the relay's 401", AppError::traced("cc", session_unauthorized_error()), true, false, std::nullopt},
      {"success", std::nullopt, true, false, std::nullopt},
      {"a disk error", AppError::io(IoError::with_message(IoErrorKind::Other, "disk full")), true, true, "Earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn d;
    if (c.suspended_before) d.store->record_suspension(std::string("Earlier"));
    settle_session_after_call(*d.store, c.failure ? &*c.failure : nullptr);
    EXPECT_EQ(d.store->suspended(), c.suspended_after);
    EXPECT_EQ(d.store->suspension_notice(), c.notice_after);
  }
}

TEST(RelayLogin, SignsInWithTheExactBody) {
  WithAccount d("A@Example.com");
  // The address as typed, through the one normaliser: trimmed, its case kept.
  const std::string typed = sync_protocol::normalize_account_email(" A@Example.com ");
  ASSERT_EQ(typed, "A@Example.com");
  ASSERT_EQ(hex_text(derive_relay_credential(typed, kPassword, d.origin)->auth_hash), d.hash);
  const auto verifier = account_verifier(d.credential.wrapping_key, d.origin);
  auto tokens = relay_login(d.client(), typed, d.hash, verifier, d.pacing);
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(d.relay.log().back().body,
            R"({"email":"A@Example.com","auth_hash":")" + d.hash + R"(","account_verifier":)" + numbers(verifier) + "}");
  bool issued = false;
  for (auto& row : d.relay.rows("sessions")) issued |= row["access_token"] == tokens->access_token;
  EXPECT_TRUE(issued);
  EXPECT_EQ(tokens->key_epoch, 0u);
}

TEST(RelayLogin, Refusals) {
  const std::string long_sentence = std::string(255, 'x') + "\xC3\xA9" + std::string(43, 'y');  // 300 bytes
  struct Case {
    const char* name;
    std::function<void(WithAccount&)> arrange;
    AppError::Variant variant;
    std::string message;  // prefix
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [](WithAccount& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"auth_hash", std::string(64, 'f')}}); },
       AppError::Variant::SignInRefused, "the relay didn't accept this sign-in"},
      {"unverified", [](WithAccount& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"verified", 0}}); },
       AppError::Variant::AddressUnverified, "verify this email address"},
      {"invitation refusal", [](WithAccount& d) { d.relay.add_fault(answer("/auth/login", 403, R"({"kind":"invitation_refused"})")); },
       AppError::Variant::Sync, "sync error: the relay refused the request (403 foreign)"},
      {"empty 403", [](WithAccount& d) { d.relay.add_fault(answer("/auth/login", 403)); }, AppError::Variant::Sync,
       "sync error: the relay refused the request (403 foreign)"},
      {"suspended",
       [&](WithAccount& d) {
         d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"suspended", 1}, {"suspension_sentence", long_sentence}});
       },
       AppError::Variant::AccountSuspended, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithAccount d;
    c.arrange(d);
    auto tokens = relay_login(d.client(), d.email, d.hash, some_verifier(), d.pacing);
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().is(c.variant)) << tokens.error().message();
    EXPECT_TRUE(starts_with(tokens.error(), c.message)) << tokens.error().message();
    EXPECT_EQ(d.relay.log().size(), 1u);
    settle_session_after_call(*d.store, tokens);
    EXPECT_EQ(d.store->suspended(), c.variant == AppError::Variant::AccountSuspended);
    if (c.variant == AppError::Variant::AccountSuspended) {
      EXPECT_EQ(d.store->suspension_notice(), std::string(255, 'x'));
    }
  }
}

TEST(RegisterAccount, RepliesAndRefusals) {
  {
    SignedIn d;
    auto made = register_account(d.client(), "new@example.com", std::string(64, 'a'), "   ", d.pacing);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->pending_verification);
    EXPECT_EQ(d.relay.log().back().body,
              R"({"email":"new@example.com","auth_hash":")" + std::string(64, 'a') + R"(","invitation":null})");
    d.relay.update_rows("relay_settings", json::Value::object(), {{"invitation", "JOIN-42"}});
    auto refused = register_account(d.client(), "other@example.com", std::string(64, 'a'), " JOIN-41 ", d.pacing);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(AppError::Variant::InvitationRefused));
    EXPECT_NE(d.relay.log().back().body.find(R"("invitation":"JOIN-41")"), std::string::npos);
    EXPECT_TRUE(register_account(d.client(), "other@example.com", std::string(64, 'a'), "JOIN-42", d.pacing));
  }
  struct Case {
    int status;
    std::string body;
    std::optional<bool> pending;
    std::string error;
  };
  const std::string unreadable = "sync error: the relay answered, but its response couldn't be read";
  const std::vector<Case> cases = {
      {200, "{}", false, ""},
      {200, R"({"pending_verification":true,"other":1})", true, ""},
      {200, R"({"pending_verification":true,"pending_verification":true})", std::nullopt, unreadable},
      {200, "", std::nullopt, unreadable},
      {403, R"({"kind":"suspended","sentence":"no"})", std::nullopt, "sync error: the relay refused the request (403 foreign)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/auth/register", c.status, c.body));
    auto made = register_account(d.client(), "x@example.com", std::string(64, 'b'), std::nullopt, d.pacing);
    if (c.pending) {
      ASSERT_TRUE(made) << made.error().message();
      EXPECT_EQ(made->pending_verification, *c.pending);
    } else {
      ASSERT_FALSE(made);
      EXPECT_TRUE(starts_with(made.error(), c.error)) << made.error().message();
    }
  }
}

TEST(AccountCodes, VerificationAndResetCodesThroughTheirMappers) {
  WithAccount d;
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"verified", 0}, {"verify_code", "123456"}, {"reset_code", "R-9"}});
  auto wrong = map_verification_code_refusal(verify_address(d.client(), d.email, "654321", d.hash, d.pacing));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(AppError::Variant::VerificationCodeRefused));
  d.relay.add_fault(answer("/auth/verify", 400));
  auto mismatch = map_verification_code_refusal(verify_address(d.client(), d.email, "123456", d.hash, d.pacing));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "sync error: the relay refused the request (400 mismatch)");
  ASSERT_TRUE(map_verification_code_refusal(verify_address(d.client(), d.email, "123456", d.hash, d.pacing)));
  EXPECT_EQ(d.relay.log().back().body,
            R"({"email":"a@example.com","token":"123456","auth_hash":")" + d.hash + R"("})");
  EXPECT_EQ(d.relay.rows("accounts")[0]["verified"], 1);

  const std::string new_hash(64, 'c');
  auto refused = map_reset_code_refusal(reset_complete(d.client(), d.email, "R-8", new_hash, some_verifier(), d.pacing));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(AppError::Variant::ResetCodeRefused));
  auto reset = map_reset_code_refusal(reset_complete(d.client(), d.email, "R-9", new_hash, some_verifier(), d.pacing));
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(d.relay.log().back().body, R"({"email":"a@example.com","token":"R-9","new_auth_hash":")" + new_hash +
                                           R"(","account_verifier":)" + numbers(some_verifier()) + "}");
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], new_hash);
}

TEST(DeleteAccount, RefusalsAndTheDeletion) {
  struct Case {
    int status;
    std::string body;
    AppError::Variant variant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {409, R"({"kind":"reset_window"})", AppError::Variant::ResetWindowActive,
       "this account's password was reset less than 24 hours ago, so it can't be deleted"},
      {409, R"({"kind":"superseded"})", AppError::Variant::Sync, "sync error: the relay refused the request (409 equivocation)"},
      {412, R"({"kind":"superseded","note":"x"})", AppError::Variant::MasterPasswordSuperseded, "Your password changed"},
      {412, "{}", AppError::Variant::Sync, "sync error: the relay refused the request (412 rejected)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    WithAccount d;
    d.relay.add_fault(answer("/account", c.status, c.body, "DELETE"));
    auto out = delete_account(d.client(), d.hash, d.pacing);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(c.variant));
    EXPECT_TRUE(starts_with(out.error(), c.message)) << out.error().message();
  }
  WithAccount d;
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"reset_at", 1}});
  ASSERT_TRUE(delete_account(d.client(), d.hash, d.pacing));
  const auto sent = d.relay.log().back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.body, R"({"auth_hash":")" + d.hash + R"("})");
  EXPECT_TRUE(d.relay.rows("accounts").empty());
}

TEST(DeleteAccount, TheSessionWrapperRefreshesOnceAndSendsAtMostTwice) {
  {
    WithAccount d;
    d.relay.add_fault(answer("/account", 401, "", "DELETE"));
    d.relay.add_fault(answer("/account", 401, "", "DELETE"));
    auto out = delete_account_with_session(d.shared, *d.store, d.hash, system_clock(), d.pacing);
    ASSERT_FALSE(out);
    EXPECT_TRUE(error_is_session_unauthorized(out.error()));
    EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
    EXPECT_EQ(d.requests_to("/account"), 2u);
  }
  {
    WithAccount d;
    d.relay.add_fault(answer("/account", 401, "", "DELETE"));
    d.relay.add_fault(answer("/auth/refresh", 503));
    auto out = delete_account_with_session(d.shared, *d.store, d.hash, system_clock(), d.pacing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "sync error: the relay hit a server error, try again shortly");
    EXPECT_EQ(d.requests_to("/account"), 1u);
  }
}

TEST(RebindAuthHash, RefusalsOfTheMove) {
  struct Case {
    const char* name;
    std::function<void(WithAccount&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a change under way",
       [](WithAccount& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"key_epoch", 3}, {"epoch_began_at", 5}}); },
       "a password change is in progress on another device"},
      {"a kind first",
       [](WithAccount& d) {
         d.relay.add_fault(answer("/auth/rebind", 409, R"({"kind":"other","key_epoch":3,"began_at":5})"));
       },
       "sync error: the relay refused the request (409 equivocation)"},
      {"the reset window",
       [](WithAccount& d) { d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"reset_at", d.relay.set_clock_offset(0)}}); },
       "this account's password was reset less than 24 hours ago; it cannot move"},
      {"no session", [](WithAccount& d) { d.client().access_token.reset(); }, "sync error: you're not signed in. Sign in first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WithAccount d;
    c.arrange(d);
    auto out = rebind_auth_hash(d.client(), d.hash, std::string(64, 'e'), d.pacing);
    ASSERT_FALSE(out);
    EXPECT_TRUE(starts_with(out.error(), c.message)) << out.error().message();
    EXPECT_EQ(d.relay.log().size(), std::string_view(c.name) == "no session" ? 0u : 1u);
  }
}

TEST(RebindAuthHash, MovesTheCredentialOnAFreshConnectionEachTime) {
  WithAccount d;
  d.relay.add_fault({{"path", "/auth/rebind"}, {"kind", "drop"}});
  const std::string new_origin = "https://relay.example.net:443";
  RebindRequest request{d.email, std::string(kPassword), new_origin, d.shared, *d.store};
  d.store->record_suspension(std::string("stale"));
  auto kept = rebind_with_session(request, d.origin, system_clock(), d.pacing);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->auth_hash == d.credential.auth_hash);
  EXPECT_FALSE(d.store->suspended());
  const auto moved = *derive_relay_credential(d.email, kPassword, new_origin);
  const std::string new_hash = hex_text(moved.auth_hash);
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], new_hash);
  auto log = d.relay.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].body, R"({"current_auth_hash":")" + d.hash + R"(","new_auth_hash":")" + new_hash + R"("})");
  // The pool kept nothing of the rebind: the next request opens a connection of its own, which the
  // one after it reuses.
  ASSERT_TRUE(health(d));
  ASSERT_TRUE(health(d));
  log = d.relay.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[2].connection, log[1].connection);
  EXPECT_EQ(log[3].connection, log[2].connection);
}

}  // namespace
}  // namespace tovel::sync
