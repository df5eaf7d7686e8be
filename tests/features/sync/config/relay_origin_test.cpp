#include "features/sync/config/relay_origin.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "features/sync/config/request_target.hpp"
#include "kernel/error/serialized_error.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kNoUsableOrigin = "the relay address has no usable origin";

struct OriginCase {
  std::string_view address;
  std::optional<std::string_view> origin;   // the canonical origin, or
  RelayAddressProblem reason;               // the refusal
  std::optional<RelayOriginError> detail;   // logged with an `unusable` refusal
};

constexpr auto kNotAUrl = RelayAddressProblem::NotAUrl;
constexpr auto kHttps = RelayAddressProblem::HttpsRequired;
constexpr auto kUnusable = RelayAddressProblem::Unusable;

const OriginCase kOriginCases[] = {
    // Accepted: scheme and host lowered, default ports written out, path, query and fragment dropped.
    {"https://Relay.Example.COM.", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay.example.com:443/v1?x=1", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay.example.com", "https://relay.example.com:443", kUnusable, {}},
    {" https://relay.example.com:8443 ", "https://relay.example.com:8443", kUnusable, {}},
    {"\u00a0\thttps://relay.example.com\u2003\n", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay.example.com/a/b#part", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay.example.com:/", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay.example.com:08443", "https://relay.example.com:8443", kUnusable, {}},
    {"HTTP://127.0.0.1", "http://127.0.0.1:80", kUnusable, {}},
    {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080", kUnusable, {}},
    {"http://[::1]:8080", "http://[::1]:8080", kUnusable, {}},
    {"http://[::1]", "http://[::1]:80", kUnusable, {}},
    {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]:80", kUnusable, {}},
    {"https://[2001:DB8::1]:9000", "https://[2001:db8::1]:9000", kUnusable, {}},
    {"https://relay_x.example", "https://relay_x.example:443", kUnusable, {}},
    {"https://a-b~c.example", "https://a-b~c.example:443", kUnusable, {}},
    {"https://user:secret@relay.example.com", "https://relay.example.com:443", kUnusable, {}},
    {"https://relay", "https://relay:443", kUnusable, {}},
    // Plain http only to an IP literal of this device; no scheme, no authority or another scheme.
    {"http://localhost", {}, kHttps, {}},
    {"http://[::127.0.0.1]", {}, kHttps, {}},
    {"http://relay.example.com", {}, kHttps, {}},
    {"http://128.0.0.1", {}, kHttps, {}},
    {"http://127.0.0.1.", {}, kHttps, {}},
    {"http://127.0.0.1:0", {}, kUnusable, RelayOriginError::PortZero},
    {"ftp://relay.example.com", {}, kHttps, {}},
    {"wss://relay.example.com", {}, kHttps, {}},
    {"relay.example.com:8443", {}, kHttps, {}},
    {"relay.example.com", {}, kHttps, {}},
    {"/v1/vaults", {}, kHttps, {}},
    {"*", {}, kHttps, {}},
    {"https:relay.example.com", {}, kHttps, {}},
    // Not a URI at all.
    {"", {}, kNotAUrl, {}},
    {" \t ", {}, kNotAUrl, {}},
    {"https://relay example.com", {}, kNotAUrl, {}},
    {"https://relay.example.com:99999", {}, kNotAUrl, {}},
    {"https://relay.example.com:44x", {}, kNotAUrl, {}},
    {"https://[::1", {}, kNotAUrl, {}},
    {"https://[]", {}, kNotAUrl, {}},
    {"https://relay.example.com/%zz", {}, kNotAUrl, {}},
    {"https://rélay.example", {}, kNotAUrl, {}},
    {"https://relay.example.com/a b", {}, kNotAUrl, {}},
    {"://relay.example.com", {}, kNotAUrl, {}},
    // Parsed, but no usable origin.
    {"https://a..b", {}, kUnusable, RelayOriginError::HostInvalid},
    {"https://relay.example.com:0", {}, kUnusable, RelayOriginError::PortZero},
    {"https://.", {}, kUnusable, RelayOriginError::NoHost},
    {"https://", {}, kUnusable, RelayOriginError::NoHost},
    {"https://:8443", {}, kUnusable, RelayOriginError::NoHost},
    {"https://relay!.example", {}, kUnusable, RelayOriginError::HostInvalid},
    {"https://relay%41.example", {}, kUnusable, RelayOriginError::HostInvalid},
    {"https://.relay.example", {}, kUnusable, RelayOriginError::HostInvalid},
    {"https://[::g]", {}, kUnusable, RelayOriginError::HostInvalid},
    {"https://[v1.x]", {}, kUnusable, RelayOriginError::HostInvalid},
};

TEST(RelayOrigin, GivesTheCanonicalOriginOrTheReason) {
  for (const OriginCase& c : kOriginCases) {
    SCOPED_TRACE(::testing::Message() << "address: \"" << c.address << "\"");
    testing::LogCapture logs;
    auto origin = relay_origin(c.address);
    if (c.origin) {
      ASSERT_TRUE(origin.has_value()) << origin.error().message();
      EXPECT_EQ(*origin, *c.origin);
      EXPECT_EQ(logs.count(kNoUsableOrigin), 0u);
      continue;
    }
    ASSERT_FALSE(origin.has_value()) << *origin;
    const auto* refused = origin.error().payload<err::RelayAddressInvalid>();
    ASSERT_NE(refused, nullptr) << origin.error().message();
    EXPECT_EQ(refused->reason, c.reason);
    const auto records = logs.matching(kNoUsableOrigin);
    if (c.detail) {
      ASSERT_EQ(records.size(), 1u) << logs.text();
      EXPECT_NE(records[0].find(relay_origin_error_text(*c.detail)), std::string::npos) << records[0];
      EXPECT_NE(records[0].find("INFO"), std::string::npos) << records[0];
    } else {
      EXPECT_TRUE(records.empty()) << logs.text();
    }
  }
}

TEST(RelayOrigin, SpellingsOfOneRelayShareOneOrigin) {
  const std::string_view spellings[] = {"https://relay.example.com", "https://relay.example.com:443",
                                        "HTTPS://RELAY.EXAMPLE.COM./", " https://relay.example.com/?x=1#y"};
  for (std::string_view s : spellings) {
    auto origin = relay_origin(s);
    ASSERT_TRUE(origin.has_value()) << s;
    EXPECT_EQ(*origin, "https://relay.example.com:443") << s;
  }
}

TEST(RelayOrigin, RefusalsReadAsTheReasonsSentence) {
  // The rule's sentences are the ones the error shows after its prefix, and the serialised names
  // are the error's.
  for (auto reason : {RelayAddressReason::NotAUrl, RelayAddressReason::HttpsRequired, RelayAddressReason::Unusable}) {
    const AppError error = AppError::relay_address_invalid({.reason = relay_address_problem_of(reason)});
    EXPECT_EQ(error.message(), "sync error: " + std::string(relay_address_reason_text(reason)));
    const std::string serialised = error.to_spec().serialize();
    EXPECT_NE(serialised.find("\"reason\":\"" + std::string(relay_address_reason_name(reason)) + "\""),
              std::string::npos)
        << serialised;
    EXPECT_EQ(relay_address_reason_of(relay_address_problem_of(reason)), reason);
  }
}

TEST(BracketIpv6Host, BracketsHexColonTextAndRefusesTheRest) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> bracketed;
  };
  const Case cases[] = {
      {"::1", "[::1]"},
      {"2001:DB8::1", "[2001:DB8::1]"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"1:2:3:4:5:6:7:8:9", "[1:2:3:4:5:6:7:8:9]"},  // the grammar itself is not checked
      {"", {}},
      {"abc", {}},
      {"127.0.0.1", {}},
      {"::g", {}},
      {"::1%eth0", {}},
      {"[::1]", {}},
  };
  for (const Case& c : cases) {
    auto bracketed = bracket_ipv6_host(c.host);
    if (c.bracketed) {
      ASSERT_TRUE(bracketed.has_value()) << c.host;
      EXPECT_EQ(*bracketed, *c.bracketed);
    } else {
      ASSERT_FALSE(bracketed.has_value()) << c.host << " -> " << *bracketed;
      EXPECT_EQ(bracketed.error(), RelayOriginError::HostInvalid) << c.host;
    }
  }
}

TEST(HostIsLoopback, OnlyIpLiteralsOfThisDevice) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::FFFF:127.1.2.3", true},
      {"::ffff:7f00:1", true},
      {"localhost", false},
      {"127.1", false},
      {"127.000.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0.1.", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"[::127.0.0.1]", false},
      {"[::2]", false},
      {"::", false},
      {"::ffff:128.0.0.1", false},
      {"::fffe:127.0.0.1", false},
      {"1::1", false},
      {"[::1", false},
      {"::1]", false},
      {"[[::1]]", false},
      {"::1%lo", false},
      {":::1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
}

TEST(CanonicalRelayHost, RefusesWhatTheOriginCannotCarry) {
  // Hosts the URI reader never hands over (non-ASCII, unbracketed colons, broken brackets) still
  // meet the host rule's own codes.
  struct Case {
    std::string_view host;
    std::optional<std::string_view> canonical;
    RelayOriginError error;
  };
  const Case cases[] = {
      {"Relay.Example.", "relay.example", {}},
      {"ABCD::1", "[abcd::1]", {}},
      {"[::1]", "[::1]", {}},
      {"r\xc3\xa9lay.example", {}, RelayOriginError::HostNotAscii},
      {"[", {}, RelayOriginError::HostInvalid},
      {"[::1", {}, RelayOriginError::HostInvalid},
      {"relay:x", {}, RelayOriginError::HostInvalid},
      {"", {}, RelayOriginError::NoHost},
      {".", {}, RelayOriginError::NoHost},
      {"relay..", {}, RelayOriginError::HostInvalid},
      {"re lay", {}, RelayOriginError::HostInvalid},
  };
  for (const Case& c : cases) {
    const HostRuling ruling = canonical_relay_host(c.host);
    if (c.canonical) {
      ASSERT_TRUE(ruling.host.has_value()) << c.host;
      EXPECT_EQ(*ruling.host, *c.canonical);
    } else {
      EXPECT_FALSE(ruling.host.has_value()) << c.host;
      EXPECT_EQ(ruling.error, c.error) << c.host;
    }
  }
}

TEST(RequestTarget, SplitsTheFormsItAccepts) {
  auto absolute = parse_request_target("https://me@Relay.example:8443/a/b?q=1#f");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->scheme, "https");
  ASSERT_TRUE(absolute->authority.has_value());
  EXPECT_EQ(absolute->authority->userinfo, "me");
  EXPECT_EQ(absolute->authority->host, "Relay.example");
  EXPECT_EQ(absolute->authority->port, 8443);
  EXPECT_EQ(absolute->path, "/a/b");
  EXPECT_EQ(absolute->query, "q=1");
  EXPECT_EQ(absolute->fragment, "f");

  auto authority = parse_request_target("relay.example:8443");
  ASSERT_TRUE(authority.has_value());
  EXPECT_FALSE(authority->scheme.has_value());
  ASSERT_TRUE(authority->authority.has_value());
  EXPECT_EQ(authority->authority->host, "relay.example");
  EXPECT_EQ(authority->authority->port, 8443);

  auto path = parse_request_target("/v1?x");
  ASSERT_TRUE(path.has_value());
  EXPECT_FALSE(path->scheme.has_value());
  EXPECT_FALSE(path->authority.has_value());
  EXPECT_EQ(path->path, "/v1");

  auto no_authority = parse_request_target("mailto:a/b");
  ASSERT_TRUE(no_authority.has_value());
  EXPECT_EQ(no_authority->scheme, "mailto");
  EXPECT_FALSE(no_authority->authority.has_value());
  EXPECT_EQ(no_authority->path, "a/b");

  for (std::string_view bad : {"", "https://a b", "https://[::1]x", "https://a:65536", "1http://a", "a:b:c/%4"})
    EXPECT_FALSE(parse_request_target(bad).has_value()) << bad;
}

// Any text gives an origin of the canonical shape or a refusal; seeded, so a failure reproduces.
TEST(RelayOrigin, AnyTextGivesAWellFormedOriginOrAReason) {
  std::mt19937 random(20261217);
  const std::string_view seeds[] = {"https://relay.example.com:8443/x", "http://[::ffff:127.0.0.1]:80",
                                    "HTTP://127.0.0.1", "relay.example.com:1", "https://[::1]"};
  const std::string_view alphabet = "htps:/[]@.%:0123456789abcdefABCDEF?#-_~! \t\x7f\xc3\xa9";
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text(seeds[random() % std::size(seeds)]);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    const OriginRuling ruling = rule_relay_origin(text);
    if (!ruling.origin) continue;
    ++accepted;
    const std::string& origin = *ruling.origin;
    const bool https = origin.starts_with("https://");
    ASSERT_TRUE(https || origin.starts_with("http://")) << text << " -> " << origin;
    const std::size_t port_at = origin.rfind(':');
    const std::string host = origin.substr(https ? 8 : 7, port_at - (https ? 8 : 7));
    EXPECT_EQ(canonical_relay_host(host).host, host) << text << " -> " << origin;
    if (!https) {
      EXPECT_TRUE(host_is_loopback(host)) << text << " -> " << origin;
    }
    const std::string port = origin.substr(port_at + 1);
    ASSERT_FALSE(port.empty()) << origin;
    EXPECT_NE(port, "0") << origin;
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << origin;
    EXPECT_EQ(rule_relay_origin(origin).origin, origin) << "an origin is its own origin: " << origin;
  }
  EXPECT_GT(accepted, 100u) << "the mutations should leave many addresses usable";
}

}  // namespace
}  // namespace tovel::sync
