// The relay agent over TLS and through proxies: only the compiled-in roots (or a test's own) are
// trusted, names are checked, a CONNECT tunnel is used for an http proxy unless the host is exempt,
// and a SOCKS proxy is left unused with a warning per new connection.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <fstream>

#include "features/sync/relay/relay_client.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/relay_tls/tls_peers.hpp"

namespace tovel::sync {
namespace {

using relay_tls::ConnectProxy;
using relay_tls::TestAuthority;
using relay_tls::TlsRelay;
using tovel::testing::LogCapture;
using tovel::testing::TempDir;

constexpr std::string_view kSocksWarning = "this build has no SOCKS support, so the SOCKS proxy goes unused";

class RelayTls : public ::testing::Test {
 protected:
  TestAuthority authority;
  TlsRelay relay{authority.issue({"relay.test"}, {"127.0.0.1"})};
  TlsRelay stranger{authority.issue({"other.test"}, {})};

  RelayAgentOptions trusting() const {
    RelayAgentOptions options;
    options.trust_pem = authority.pem();
    for (const auto* server : {&relay, &stranger}) {
      options.resolve.push_back("relay.test:" + std::to_string(server->port()) + ":127.0.0.1");
    }
    return options;
  }

  RelayClient client(std::string base, std::map<std::string, std::string, std::less<>> env = {},
                     std::optional<RelayAgentOptions> options = std::nullopt) const {
    return RelayClient(std::move(base), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed(std::move(env)),
                                                          options ? *options : trusting()));
  }

  std::string at(std::string_view host, const TlsRelay& server) const {
    return "https://" + std::string(host) + ":" + std::to_string(server.port());
  }
};

std::expected<RelayHttpAnswer, TransportFailure> health(const RelayClient& c, bool fresh = false) {
  return c.send(c.get(relay_url(c.base_url, "/health"), fresh));
}

TEST_F(RelayTls, CompiledInRootsRefuseTheTestAuthorityWhateverTheEnvironmentSays) {
  TempDir dir;
  const auto bundle = dir.path() / "bundle.pem";
  std::ofstream(bundle) << authority.pem();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
  const RelayClient c = client(at("127.0.0.1", relay), {}, RelayAgentOptions{});
  auto answer = health(c);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, CURLE_PEER_FAILED_VERIFICATION) << answer.error().text;
  EXPECT_TRUE(answer.error().final);
}

TEST_F(RelayTls, TrustedAuthorityAndNamesChecked) {
  for (const auto& base : {at("127.0.0.1", relay), at("relay.test", relay)}) {
    auto answer = health(client(base));
    ASSERT_TRUE(answer.has_value()) << base << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("tovel-relay"), "2");
  }
  // The stranger's certificate names other.test only.
  auto wrong = health(client(at("relay.test", stranger)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, CURLE_PEER_FAILED_VERIFICATION) << wrong.error().text;
  EXPECT_TRUE(wrong.error().final);
}

TEST_F(RelayTls, HttpProxyTunnelsUnlessTheHostIsExempt) {
  ConnectProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const RelayClient tunnelled = client(at("relay.test", relay), {{"HTTPS_PROXY", proxy_url}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(health(tunnelled).has_value());
  ASSERT_EQ(proxy.targets().size(), 1u);  // pooled: one tunnel for all three
  EXPECT_EQ(proxy.targets()[0], "relay.test:" + std::to_string(relay.port()));

  const RelayClient exempt = client(at("relay.test", relay), {{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "relay.test"}});
  ASSERT_TRUE(health(exempt).has_value());
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(RelayTls, SocksProxyGoesUnusedWithAWarningPerNewConnection) {
  LogCapture capture;
  const RelayClient c = client(at("relay.test", relay), {{"ALL_PROXY", "socks5://127.0.0.1:1"}});
  ASSERT_TRUE(health(c).has_value());
  ASSERT_TRUE(health(c).has_value());  // pooled
  EXPECT_EQ(capture.count(kSocksWarning), 1u);
  ASSERT_TRUE(health(c, true).has_value());  // takes the pooled one, then closes it
  ASSERT_TRUE(health(c).has_value());        // new
  EXPECT_EQ(capture.count(kSocksWarning), 2u);
}

}  // namespace
}  // namespace tovel::sync
