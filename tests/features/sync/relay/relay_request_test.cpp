// The pieces relay requests are built from: URL join, loopback test, hex forms, trace ids, and the
// errors of a client without a session or behind a poisoned lock.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "features/sync/config/origin_rule.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::sync {
namespace {

TEST(RelayUrl, JoinsWithoutTrailingSlashes) {
  EXPECT_EQ(relay_url("https://192.0.2.1///", "/vaults"), "https://192.0.2.1/vaults");
  EXPECT_EQ(relay_url("https://192.0.2.1/", "/health"), relay_url("https://192.0.2.1", "/health"));
  EXPECT_EQ(relay_url("https://192.0.2.1", "/health"), "https://192.0.2.1/health");
  EXPECT_EQ(relay_url("https://192.0.2.1/api/", "/vaults"), "https://192.0.2.1/api/vaults");
}

TEST(RelayUrl, LoopbackAgreesWithTheOriginRule) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {{"127.0.0.1", true},  {"127.255.255.254", true}, {"[::1]", true},
                                   {"[::ffff:127.0.0.1]", true}, {"localhost", false}, {"[::2]", false},
                                   {"[::127.0.0.1]", false},     {"10.0.0.1", false},  {"[::1", false}};
  for (const auto& c : cases) {
    const std::string url = "http://" + c.host + ":8080/health";
    EXPECT_EQ(relay_url_is_loopback(url), c.loopback) << c.host;
    // The origin rule allows http exactly for the hosts the client treats as loopback.
    EXPECT_EQ(rule_relay_origin("http://" + c.host + ":8080").origin.has_value(), c.loopback) << c.host;
  }
  EXPECT_FALSE(relay_url_is_loopback("not a url"));
  EXPECT_FALSE(relay_url_is_loopback("http://"));
}

TEST(RelayHex, EncodesBytesAndRoots) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(encode_hex(bytes), "00abff");
  EXPECT_EQ(encode_hex({}), "");
  EXPECT_EQ(vault_root_header_value(std::nullopt), "unbound");
  RootId root{};
  for (std::uint8_t i = 0; i < 16; ++i) root[i] = i;
  EXPECT_EQ(vault_root_header_value(root), "000102030405060708090a0b0c0d0e0f");
}

TEST(RelayTrace, TraceparentFillsTheSlotOnlyWhenWellFormed) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00f067aa0ba902b7";
  struct Case {
    std::string value;
    bool fills;
  };
  const std::vector<Case> cases = {
      {"00-" + trace + "-" + parent + "-01", true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01", false},
      {"ff-" + trace + "-" + parent + "-01", false},
      {"00-" + trace + "-" + parent + "-01-extra", false},
      {"00-" + std::string(32, '0') + "-" + parent + "-01", false},
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false},
      {"01-" + trace + "-" + parent + "-01-extra", true},
      {"01-" + trace + "-" + parent + "-01-", false},
      {"00-" + trace + "-" + parent, false},
      {"00-" + trace + "-" + parent + "-1", false},
      {"00-" + trace + "-" + parent + "-01\x7f", false},
  };
  TraceId before{};
  before.fill(0x11);
  for (const auto& c : cases) {
    RelayTraceSlot slot;
    slot.fill(before);
    read_response_traceparent(c.value, slot);
    const auto held = slot.copy();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held != before, c.fills) << c.value;
    if (c.fills) {
      EXPECT_EQ(encode_hex(*held), trace);
    }
  }
  RelayTraceSlot empty;
  read_response_traceparent(std::nullopt, empty);
  EXPECT_FALSE(empty.copy().has_value());
}

TEST(RelayClientErrors, NoTokenAndPoisonedLock) {
  RelayClient client("https://192.0.2.1", build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  auto bearer = bearer_authorization(client);
  ASSERT_FALSE(bearer.has_value());
  EXPECT_EQ(bearer.error().message(), "sync error: you're not signed in. Sign in first");
  client.access_token = "tok";
  EXPECT_EQ(bearer_authorization(client).value(), "Bearer tok");

  SharedRelayClient shared(std::move(client));
  try {
    auto guard = lock_relay_client(shared);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto again = lock_relay_client(shared);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "sync error: relay client lock poisoned");
}

TEST(RelayTrust, CompiledInRootsParse) {
  const std::string_view pem = relay_trust_roots();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int parsed = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GE(parsed, 100);
}

}  // namespace
}  // namespace tovel::sync
