// The relay's reachability: the probe against the loopback relay, and the rules of the three
// writers of the shared value.
#include <gtest/gtest.h>

#include "features/sync/reachability/reachability.hpp"
#include "support/log_capture.hpp"
#include "../client/signed_in.hpp"

namespace tovel::sync {
namespace {

using R = Reachability;
using test::SignedIn;

// Each listed value must survive a trip through its byte, since store_byte and load are how the
// shared value is written and read here.
TEST(Reachability, WireNamesAndStoredBytes) {
  const std::vector<std::pair<R, std::string_view>> names = {{R::Online, "online"},
                                                             {R::Offline, "offline"},
                                                             {R::RelayUnreachable, "relay-unreachable"},
                                                             {R::Unknown, "unknown"},
                                                             {R::Unconfigured, "unconfigured"}};
  for (const auto& [value, name] : names) {
    EXPECT_EQ(reachability_wire_name(value), name);
    SharedReachability shared;
    shared.store_byte(static_cast<std::uint8_t>(value));
    EXPECT_EQ(shared.load(), value);
  }
  SharedReachability shared;
  EXPECT_EQ(shared.load(), R::Unknown);
  // Byte 9 loads as Unknown, the same as a value nobody has written yet, so a reader never gets
  // something outside the five names.
  shared.store_byte(9);
  EXPECT_EQ(shared.load(), R::Unknown);
}

// Each row is a function of the old value, run through update, which must both return and keep the
// result. Four starting values times eight events give 32 rows; Unconfigured is not among the
// starts.
TEST(Reachability, EveryTransitionOfTheThreeWriters) {
  // The relay error is wrapped by traced here, so the round rows also require after_round to
  // recognise it through that wrapping.
  const AppError unreachable = AppError::traced("ab", AppError::relay_unreachable({.relay = "x"}));
  const AppError other = AppError::sync("the relay hit a server error, try again shortly");
  struct Row {
    R from;
    std::function<R(R)> event;
    R to;
    const char* what;
  };
  // These bind the event and leave the old value open, because update supplies the current one.
  // The round rows hold a pointer, so both errors above must outlive the table.
  const auto probe = [](ProbeResult p) { return [p](R old) { return after_probe(old, p); }; };
  const auto network = [](bool up) { return [up](R old) { return after_network_report(old, up); }; };
  const auto round = [](const AppError* e) { return [e](R old) { return after_round(old, e); }; };
  std::vector<Row> rows;
  for (const R from : {R::Online, R::Offline, R::RelayUnreachable, R::Unknown}) {
    rows.push_back({from, probe(ProbeResult::RelayAnswer), R::Online, "probe: relay answer"});
    rows.push_back({from, probe(ProbeResult::NonRelayAnswer), R::RelayUnreachable, "probe: other server"});
    // Silence cannot tell a dead relay from a dead network, so a device already Offline stays
    // Offline; from Online the same silence gives RelayUnreachable.
    rows.push_back({from, probe(ProbeResult::NoAnswer), from == R::Offline ? R::Offline : R::RelayUnreachable,
                    "probe: no answer"});
    rows.push_back({from, network(false), R::Offline, "network down"});
    // A working network says nothing about the relay: Offline and RelayUnreachable fall back to
    // Unknown, while Online stays Online.
    rows.push_back({from, network(true), from == R::Offline || from == R::RelayUnreachable ? R::Unknown : from,
                    "network up"});
    rows.push_back({from, round(nullptr), R::Online, "round succeeded"});
    rows.push_back({from, round(&unreachable), from == R::Offline ? R::Offline : R::RelayUnreachable,
                    "round: relay unreachable"});
    rows.push_back({from, round(&other), from, "round: other error"});
  }
  for (const auto& row : rows) {
    SharedReachability shared(row.from);
    EXPECT_EQ(shared.update(row.event), row.to) << row.what << " from " << reachability_wire_name(row.from);
    EXPECT_EQ(shared.load(), row.to);
  }
}

// The status code does not decide. A 503 still ends Online, while a 200 whose relay field is
// nulled ends RelayUnreachable.
TEST(RelayHealthProbe, WhatAnsweredDecides) {
  struct Case {
    std::optional<json::Value> fault;
    R before;
    R after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R::Unknown, R::Online},
      {json::Value{{"path", "/health"}, {"status", 503}}, R::Offline, R::Online},
      {json::Value{{"path", "/health"}, {"status", 200}, {"relay", nullptr}}, R::Online, R::RelayUnreachable},
      {json::Value{{"path", "/health"}, {"kind", "drop"}}, R::Offline, R::Offline},
      {json::Value{{"path", "/health"}, {"kind", "drop"}}, R::Unknown, R::RelayUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault->dump() : "no fault");
    SignedIn d;
    testing::LogCapture logs;
    if (c.fault) d.relay.add_fault(*c.fault);
    SharedReachability shared(c.before);
    auto probed = probe_relay_health(d.shared, shared, d.pacing);
    ASSERT_TRUE(probed) << probed.error().message();
    EXPECT_EQ(*probed, c.after);
    EXPECT_EQ(shared.load(), c.after);
    const auto log = d.relay.log();
    // One request even when the connection is dropped: the probe does not try again by itself.
    ASSERT_EQ(log.size(), 1u);
    for (const auto& h : log[0].headers) {
      EXPECT_NE(h.name, "authorization");
      EXPECT_NE(h.name, "tovel-relay");
    }
    // Only a drop leaves no HTTP response, so only it logs the failure and sets the client's flag.
    // Faults without a kind read as an empty string.
    const bool dropped = c.fault && c.fault->value("kind", "") == "drop";
    EXPECT_EQ(logs.count("relay transport failure — no HTTP response"), dropped ? 1u : 0u);
    EXPECT_EQ(d.client().transport_failure_logged, dropped);
  }
}

TEST(RelayHealthProbe, APoisonedLockLeavesTheValue) {
  SignedIn d;
  {
    // The guard must go out of scope before the probe, which takes the same lock and should find
    // it poisoned, not held.
    auto guard = d.shared.lock();
    guard->poison();
  }
  SharedReachability shared(R::Offline);
  auto probed = probe_relay_health(d.shared, shared, d.pacing);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message(), "sync error: relay client lock poisoned");
  EXPECT_EQ(shared.load(), R::Offline);
  EXPECT_TRUE(d.relay.log().empty());
}

}  // namespace
}  // namespace tovel::sync
