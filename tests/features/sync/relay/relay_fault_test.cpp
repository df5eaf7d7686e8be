// Relay faults and the sentences users see: the protocol header, status classes, 403 refusal bodies,
// capped bodies and the helpers that look inside errors.
#include <gtest/gtest.h>

#include "features/sync/relay/relay_fault.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using tovel::testing::LogCapture;
using tovel::testing::TempDir;

constexpr std::string_view kBase = "https://relay.example.com";

RelayClient offline_client() {
  return RelayClient(std::string(kBase), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
}

RelayHttpAnswer answer_with(long status, HttpHeaders headers, std::string body = {}) {
  RelayHttpAnswer a;
  a.status = status;
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

TEST(RelayFaults, ProtocolHeaderValues) {
  const RelayClient client = offline_client();
  const std::string prefix = "sync error: the relay's version doesn't match this app: ";
  const std::string unknown = prefix + "it reported a version this app doesn't recognise (the app speaks version 2)";
  auto app_old = [&](int v) {
    return prefix + "this app is out of date, so update the app (the app speaks version 2, the relay version " +
           std::to_string(v) + ")";
  };
  auto relay_old = [&](int v) {
    return prefix + "the relay is out of date, so update the relay server (the app speaks version 2, the relay version " +
           std::to_string(v) + ")";
  };
  struct Case {
    std::string value;
    std::optional<std::string> message;
    std::optional<WireSkew> skew;
  };
  const std::vector<Case> cases = {
      {"2", std::nullopt, std::nullopt},
      {"3", std::nullopt, std::nullopt},
      {"4", app_old(4), WireSkew{4, 2, VersionBehind::App}},
      {"03", app_old(3), WireSkew{3, 2, VersionBehind::App}},
      {"1", relay_old(1), WireSkew{1, 2, VersionBehind::Relay}},
      {"0", relay_old(0), WireSkew{0, 2, VersionBehind::Relay}},
      {"+2", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {"02", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {" 2", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {"2.1", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {"", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {"123456789", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
      {"v2", unknown, WireSkew{std::nullopt, 2, VersionBehind::Unknown}},
  };
  for (const auto& c : cases) {
    auto error = check_relay_protocol_version(client, answer_with(200, {{"tovel-relay", c.value}}));
    ASSERT_EQ(error.has_value(), c.message.has_value()) << c.value;
    if (!error) continue;
    EXPECT_EQ(error->message(), *c.message) << c.value;
    ASSERT_NE(error->payload<err::VersionMismatch>(), nullptr);
    EXPECT_EQ(error->payload<err::VersionMismatch>()->skew, *c.skew) << c.value;
  }
  auto missing = check_relay_protocol_version(client, answer_with(200, {}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message(),
            "sync error: can't reach the relay at https://relay.example.com. Check that it's running and the address is right");
}

TEST(RelayFaults, StatusSentences) {
  RelayClient client = offline_client();
  EXPECT_EQ(status_to_relay_fault(client, 503).message(), "sync error: the relay hit a server error, try again shortly");
  EXPECT_EQ(status_to_relay_fault(client, 418).message(), "sync error: the relay refused the request (418 rejected)");
  EXPECT_EQ(status_to_relay_fault(client, 422).message(), "sync error: the relay refused the request (422 gap)");
  EXPECT_EQ(status_to_relay_fault(client, 401).message(), "sync error: relay session unauthorized (401)");
  EXPECT_EQ(status_to_relay_fault(client, 410).message(), "sync error: the relay refused the request (410 rejected)");
  EXPECT_EQ(status_to_relay_fault(client, 429).message(),
            "sync error: the relay is busy handling other requests, try again shortly");
  EXPECT_EQ(status_to_relay_fault(client, 302).message(), "sync error: the relay hit a server error, try again shortly");
  auto gone = require_success_status(client, 410);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->error->message(), "sync error: the relay's copy of this vault was replaced (410 gone)");
  EXPECT_FALSE(require_success_status(client, 204).has_value());
  EXPECT_EQ(relay_fault_to_error(classify_relay_status(401, true), kBase).message(),
            "sync error: relay session unauthorized (401): the relay didn't accept the session");

  LogCapture capture;
  const AppError limit = status_to_relay_fault(client, 507);
  EXPECT_TRUE(limit.is(AppError::Variant::VaultLimitReached));
  const auto records = capture.matching("the relay refused a vault over the account's limit");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("507"), std::string::npos);
}

TEST(RelayFaults, ForbiddenBodies) {
  const std::string suspended = "this account is suspended. The relay's operator can restore it";
  std::string long_sentence = std::string(255, 'a') + "\xC3\xA9" + std::string(43, 'b');  // é across byte 256
  struct Case {
    std::string body;
    std::optional<std::string> message;  // none: falls back to "403 foreign"
  };
  const std::vector<Case> cases = {
      {R"({"kind":"suspended","sentence":"Paid plan ended"})", suspended + ": Paid plan ended"},
      {R"({"sentence":null,"kind":"suspended"})", suspended},
      {R"({"kind":"suspended","sentence":")" + std::string(300, 'x') + "\"}", suspended + ": " + std::string(256, 'x')},
      {R"({"kind":"suspended","sentence":")" + long_sentence + "\"}", suspended + ": " + std::string(255, 'a')},
      {R"({"kind":"address_unverified"})", std::nullopt},
      {R"({"kind":"something_new"})", std::nullopt},
      {R"({"kind":"suspended","kind":"suspended"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    RelayClient client = offline_client();
    auto kind = classify_forbidden_response(client, 403, answer_with(403, {}, c.body));
    ASSERT_EQ(kind.has_value(), c.message.has_value()) << c.body;
    const AppError error = kind ? relay_fault_to_error(*kind, kBase) : status_to_relay_fault(client, 403);
    EXPECT_EQ(error.message(), c.message ? *c.message : "sync error: the relay refused the request (403 foreign)")
        << c.body;
    EXPECT_FALSE(error_is_session_unauthorized(error));
  }
  RelayClient client = offline_client();
  auto refused = classify_forbidden_response(client, 403, answer_with(403, {}, R"({"kind":"account_write_refused"})"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(relay_fault_to_error(*refused, kBase).is(AppError::Variant::AccountWriteRefused));
  EXPECT_TRUE(client.account_write_refused);
  EXPECT_FALSE(classify_forbidden_response(client, 409, answer_with(409, {}, R"({"kind":"suspended"})")).has_value());
}

TEST(RelayFaults, BodyCapIsExact) {
  TempDir dir;
  test_relay::TestRelay relay(dir.path() / "relay.db");
  relay.add_fault({{"path", "/health"}, {"kind", "answer"}, {"status", 200}, {"body", std::string(1'048'576, 'a')}});
  relay.add_fault({{"path", "/health"}, {"kind", "answer"}, {"status", 200}, {"body", std::string(1'048'577, 'a')}});
  RelayClient client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  auto exact = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_TRUE(exact.has_value());
  auto body = read_relay_body(client, *exact);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 1'048'576u);
  auto over = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_TRUE(over.has_value());
  auto refused = read_relay_body(client, *over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RelayFault::Class::Terminal);
  EXPECT_EQ(refused.error().error->message(),
            "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
            "compatible versions");
  // Read in place, the body is the answer's own bytes, under the same cap.
  auto in_place = read_relay_body_view(client, *exact);
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(in_place->data(), exact->body.data());
  EXPECT_EQ(*in_place, *body);
  auto refused_in_place = read_relay_body_view(client, *over);
  ASSERT_FALSE(refused_in_place.has_value());
  EXPECT_EQ(refused_in_place.error().kind, RelayFault::Class::Terminal);
  EXPECT_EQ(refused_in_place.error().error->message(), refused.error().error->message());
}

TEST(RelayFaults, ErrorHelpersLookThroughTraces) {
  const std::string trace(32, 'a');
  const AppError twice = AppError::traced(trace, AppError::traced(trace, AppError::sync("relay session unauthorized (401)")));
  EXPECT_TRUE(error_is_session_unauthorized(twice));
  EXPECT_TRUE(error_is_session_unauthorized(AppError::sign_in_refused()));
  EXPECT_FALSE(error_is_session_unauthorized(AppError::sync("the relay session unauthorized (401)")));

  const AppError kept = error_keep_context(AppError::session_expired(), error_with_context(AppError::sync("x"), trace));
  ASSERT_NE(kept.trace_id(), nullptr);
  EXPECT_EQ(*kept.trace_id(), trace);
  EXPECT_EQ(error_keep_context(AppError::sync("y"), AppError::sync("x")).trace_id(), nullptr);

  const AppError suspended = AppError::traced(trace, AppError::traced(trace, AppError::account_suspended({.sentence = "S"})));
  auto found = suspension_in_error(suspended);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<std::string>("S"));
  EXPECT_FALSE(suspension_in_error(AppError::sync("suspended")).has_value());
  EXPECT_EQ(relay_address_for_display("http://name:secret@127.0.0.1:8080/api"), "http://127.0.0.1:8080/api");
  EXPECT_EQ(relay_address_for_display("https://relay.example.com/a@b"), "https://relay.example.com/a@b");
}

}  // namespace
}  // namespace tovel::sync
