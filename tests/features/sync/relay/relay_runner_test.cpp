// The operation runner against the loopback relay, pauses recorded instead of slept: re-issues,
// give-ups with one record, the once-per-outage transport warning, Retry-After and trace ids.
#include <gtest/gtest.h>

#include "features/sync/relay/relay_runner.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using test_relay::TestRelay;
using tovel::testing::LogCapture;
using tovel::testing::TempDir;
using std::chrono::milliseconds;

constexpr std::string_view kUnreachableTail = ". Check that it's running and the address is right";

struct Runner {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789))};
  std::vector<milliseconds> pauses;
  RelayPacing pacing{&clock, [this](milliseconds p) { pauses.push_back(p); }};
  milliseconds jitter() const { return retry_jitter(clock); }
};

RelayClient signed_in(const std::string& base) {
  RelayClient client(base, build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  client.access_token = "token";
  return client;
}

RelayBuild get(std::string path, const RelayOperation& op) {
  return [path, &op](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = c.get(relay_url(c.base_url, path), op.fresh_connection);
    if (bearer) request.header("authorization", *bearer);
    request.header("tovel-relay", "2");
    return request;
  };
}

RelayJudge<std::string> body_of(const RelayOperation& op, const Runner& runner) {
  return [&op, &runner](RelayClient& c, const RelayHttpAnswer& a) { return judge_relay_answer(c, op, a, runner.clock); };
}

std::expected<std::string, AppError> run(RelayClient& client, const RelayOperation& op, Runner& runner,
                                         std::string path = "/health") {
  return run_relay_operation<std::string>(client, op, true, get(std::move(path), op), body_of(op, runner), runner.pacing);
}

json::Value drop() { return {{"path", "/health"}, {"kind", "drop"}}; }

TEST(RelayRunner, DroppedConnectionsAreReissuedWithBackoff) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  relay.add_fault(drop());
  relay.add_fault(drop());
  RelayClient client = signed_in(relay.url());
  Runner runner;
  LogCapture capture;
  auto result = run(client, relay_ops::authed_get_json, runner);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(runner.pauses, (std::vector<milliseconds>{milliseconds(100) + runner.jitter(), milliseconds(200) + runner.jitter()}));
  const auto reissues = capture.matching("re-issuing a relay operation");
  ASSERT_EQ(reissues.size(), 2u);
  EXPECT_NE(reissues[0].find("attempt=1"), std::string::npos) << reissues[0];
  EXPECT_NE(reissues[1].find("attempt=2"), std::string::npos) << reissues[1];
  EXPECT_EQ(capture.count("relay request failed"), 0u);
}

TEST(RelayRunner, AnOutageEndsUnreachableAndWarnsOnce) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  for (int i = 0; i < 9; ++i) relay.add_fault(drop());
  // The address carries user information, which must reach neither the sentence nor the log.
  const std::string base = "http://name:secret@127.0.0.1:" + std::to_string(relay.port());
  RelayClient client = signed_in(base);
  Runner runner;
  LogCapture capture;
  auto first = run(client, relay_ops::batch, runner);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().is(AppError::Variant::RelayUnreachable));
  EXPECT_EQ(first.error().message(),
            "sync error: can't reach the relay at http://127.0.0.1:" + std::to_string(relay.port()) +
                std::string(kUnreachableTail));
  EXPECT_EQ(runner.pauses.size(), 3u);
  const auto failed = capture.matching("relay request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("fault=wire"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("trace_id=-"), std::string::npos) << failed[0];
  EXPECT_EQ(capture.count("relay transport failure — no HTTP response"), 1u);
  EXPECT_EQ(capture.text().find("secret"), std::string::npos);
  EXPECT_EQ(capture.text().find("name:"), std::string::npos);

  // Still down: no second warning. The login is not re-issued.
  auto second = run(client, relay_ops::login, runner);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(runner.pauses.size(), 3u);
  EXPECT_EQ(capture.count("relay transport failure — no HTTP response"), 1u);
  EXPECT_EQ(capture.count("relay request failed"), 2u);

  // A success re-arms the warning.
  while (relay.log().size() < 9) ASSERT_FALSE(run(client, relay_ops::login, runner).has_value());
  ASSERT_TRUE(run(client, relay_ops::login, runner).has_value());
  relay.add_fault(drop());
  ASSERT_FALSE(run(client, relay_ops::login, runner).has_value());
  EXPECT_EQ(capture.count("relay transport failure — no HTTP response"), 2u);
}

TEST(RelayRunner, CutBodiesFollowTheRecord) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  RelayClient client = signed_in(relay.url());
  const json::Value cut = {{"path", "/health"}, {"kind", "cut"}, {"status", 200}, {"body", "0123456789"}, {"cut_after", 4}};
  Runner runner;
  relay.add_fault(cut);
  EXPECT_TRUE(run(client, relay_ops::get_blob_part, runner).has_value());
  EXPECT_EQ(runner.pauses.size(), 1u);
  relay.add_fault(cut);
  auto put = run(client, relay_ops::put_part, runner);
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().is(AppError::Variant::RelayUnreachable));
  EXPECT_EQ(runner.pauses.size(), 1u);
}

TEST(RelayRunner, RetryAfterIsHonouredUpToTenSeconds) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  RelayClient client = signed_in(relay.url());
  auto busy = [](std::string after) {
    return json::Value{{"path", "/health"}, {"kind", "answer"}, {"status", 429}, {"headers", {{"retry-after", after}}}};
  };
  for (const int secs : {5, 10}) {
    Runner runner;
    relay.add_fault(busy(std::to_string(secs)));
    ASSERT_TRUE(run(client, relay_ops::put_root, runner).has_value());
    EXPECT_EQ(runner.pauses, (std::vector<milliseconds>{milliseconds(secs * 1000) + runner.jitter()}));
  }
  Runner runner;
  relay.add_fault(busy("11"));
  auto refused = run(client, relay_ops::put_root, runner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sync error: the relay is busy handling other requests, try again shortly");
  EXPECT_TRUE(runner.pauses.empty());
  relay.add_fault(busy("Sun, 06 Nov 1994 08:49:37 GMT"));
  ASSERT_TRUE(run(client, relay_ops::put_root, runner).has_value());
  EXPECT_EQ(runner.pauses, (std::vector<milliseconds>{milliseconds(100) + runner.jitter()}));
}

TEST(RelayRunner, TraceIdTravelsWithTheErrorAndLevelsFollowTheError) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  RelayClient client = signed_in(relay.url());
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  relay.add_fault({{"path", "/health"}, {"kind", "answer"}, {"status", 500},
                   {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
  Runner runner;
  LogCapture capture;
  auto failed = run(client, relay_ops::authed_get_json, runner);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().trace_id(), nullptr);
  EXPECT_EQ(*failed.error().trace_id(), trace);
  EXPECT_EQ(failed.error().message(), "sync error: the relay hit a server error, try again shortly");
  const auto records = capture.matching("relay request failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("trace_id=" + trace), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("WARN"), std::string::npos) << records[0];

  // A refusal the caller expects is logged at debug.
  const RelayJudge<std::string> seed_required = [](RelayClient&, const RelayHttpAnswer&) {
    return std::expected<std::string, RelayFault>(std::unexpected(RelayFault::terminal(AppError::kit_seed_required())));
  };
  ASSERT_FALSE(run_relay_operation<std::string>(client, relay_ops::authed_put_kit_seed, true,
                                                get("/health", relay_ops::authed_put_kit_seed), seed_required,
                                                runner.pacing)
                   .has_value());
  const auto quiet = capture.matching("relay request failed");
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_NE(quiet[1].find("DEBUG"), std::string::npos) << quiet[1];
}

TEST(RelayRunner, NoTokenSendsNothing) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  RelayClient client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  Runner runner;
  LogCapture capture;
  auto result = run(client, relay_ops::logout, runner);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "sync error: you're not signed in. Sign in first");
  EXPECT_TRUE(relay.log().empty());
  EXPECT_EQ(capture.count("relay request failed"), 0u);
}

}  // namespace
}  // namespace tovel::sync
