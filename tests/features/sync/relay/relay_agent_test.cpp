// The relay agent against the loopback test relay: identification, connection reuse, redirects,
// proxies left alone for a relay on this device, early answers and stalls.
#include <gtest/gtest.h>

#include <regex>

#include "features/sync/relay/relay_client.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/net/download.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using test_relay::TestRelay;
using tovel::testing::TempDir;

const std::string kVersion = client_version_string("1.2.3", "abcdef0123456");

RelayClient make_client(const TestRelay& relay, std::map<std::string, std::string, std::less<>> env = {},
                        RelayAgentOptions options = {}) {
  return RelayClient(relay.url(), build_relay_agent(kVersion, Env::fixed(std::move(env)), std::move(options)));
}

TEST(RelayAgent, IdentifiesItselfAndReusesConnectionsUnlessFresh) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  RelayClient client = make_client(relay);
  const std::string url = relay_url(client.base_url, "/health");
  for (const bool fresh : {false, false, true, false}) {
    auto answer = client.send(client.get(url, fresh));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"ok"})");
  }
  const auto log = relay.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[1].connection, log[2].connection);  // a fresh request may take a pooled connection...
  EXPECT_NE(log[2].connection, log[3].connection);  // ...but leaves none behind
  for (const auto& entry : log) {
    bool has_agent = false;
    std::optional<std::string> id;
    for (const auto& h : entry.headers) {
      if (h.name == "user-agent") has_agent = true;
      if (h.name == "tovel-client") id = h.value;
      EXPECT_NE(h.name, "content-type");
    }
    EXPECT_FALSE(has_agent);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, kVersion + "; linux");
    EXPECT_TRUE(std::regex_match(*id, std::regex("tovel-client-v1\\.2\\.3\\+[0-9a-f]{9}; linux"))) << *id;
  }
}

TEST(RelayAgent, RedirectFailsAfterOneRequestAndKeepsItsTrace) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  relay.add_fault({{"path", "/health"},
                   {"kind", "redirect"},
                   {"location", "http://127.0.0.1:9/elsewhere"},
                   {"traceparent", "00-" + trace + "-00f067aa0ba902b7-01"}});
  RelayClient client = make_client(relay);
  auto answer = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, "too many redirects");
  EXPECT_TRUE(answer.error().final);
  EXPECT_EQ(relay.log().size(), 1u);
  ASSERT_TRUE(client.trace_slot->copy().has_value());
  EXPECT_EQ(encode_hex(*client.trace_slot->copy()), trace);
}

TEST(RelayAgent, ProxiesAndHttpsOnly) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  // A proxy that refuses everything: a request that went through it would fail.
  RelayClient client = make_client(relay, {{"ALL_PROXY", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}});
  auto direct = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_TRUE(direct.has_value()) << direct.error().text;
  EXPECT_EQ(direct->status, 200);

  auto plain = client.send(client.get("http://192.0.2.1:8080/health", false));
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().final) << plain.error().text;

  EXPECT_EQ(read_relay_proxy(Env::fixed({{"ALL_PROXY", "ftp://x"}, {"https_proxy", "socks5://127.0.0.1:1"}})).kind,
            RelayProxy::Kind::Socks);
  const RelayProxy http = read_relay_proxy(Env::fixed({{"HTTP_PROXY", "http://p:3128"}, {"no_proxy", "relay.test"}}));
  EXPECT_EQ(http.kind, RelayProxy::Kind::Http);
  EXPECT_EQ(http.address, "http://p:3128");
  EXPECT_EQ(http.no_proxy, "relay.test");
  EXPECT_EQ(read_relay_proxy(Env::fixed({})).kind, RelayProxy::Kind::None);
}

TEST(RelayAgent, EarlyAnswerReachesTheCallerAndTheConnectionIsDropped) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  relay.add_fault({{"method", "PUT"}, {"path", "/vaults/*"}, {"kind", "early"}, {"status", 413}, {"body", "too big"}});
  RelayClient client = make_client(relay);
  RelayHttpRequest put = client.put(relay_url(client.base_url, "/vaults/ab"), false);
  put.header("content-type", std::string(kRawBodyType));
  put.body = std::string(4u << 20, 'x');
  auto answer = client.send(put);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, "too big");
  auto next = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_TRUE(next.has_value()) << next.error().text;
  const auto log = relay.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
}

TEST(RelayAgent, StalledRelayEndsWithANonFinalTimeLimit) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  relay.add_fault({{"path", "/health"}, {"kind", "stall"}, {"stall_ms", 5000}});
  RelayAgentOptions options;
  options.progress_limit = std::chrono::milliseconds(1000);
  RelayClient client = make_client(relay, {}, options);
  const auto start = std::chrono::steady_clock::now();
  auto answer = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().final);
  EXPECT_NE(answer.error().text.find("time limit"), std::string::npos) << answer.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(RelayAgent, BodyOverItsCapAndCutBodiesAreTold) {
  TempDir dir;
  TestRelay relay(dir.path() / "relay.db");
  relay.add_fault({{"path", "/health"}, {"kind", "answer"}, {"status", 200}, {"body", std::string(11, 'a')}});
  relay.add_fault({{"path", "/health"}, {"kind", "cut"}, {"status", 200}, {"body", "0123456789"}, {"cut_after", 4}});
  RelayClient client = make_client(relay);
  RelayHttpRequest capped = client.get(relay_url(client.base_url, "/health"), false);
  capped.body_cap = [](long) { return std::size_t{10}; };
  auto over = client.send(capped);
  ASSERT_TRUE(over.has_value()) << over.error().text;
  EXPECT_EQ(over->end, BodyEnd::OverCap);
  auto cut = client.send(client.get(relay_url(client.base_url, "/health"), false));
  ASSERT_TRUE(cut.has_value()) << cut.error().text;
  EXPECT_EQ(cut->end, BodyEnd::Cut);
  EXPECT_EQ(cut->body, "0123");
  ASSERT_TRUE(cut->cut.has_value());
  EXPECT_FALSE(cut->cut->final);
}

}  // namespace
}  // namespace tovel::sync
