#pragma once
// One signed-in device against a loopback test relay of its own, with the round meter and vault
// context the relay calls take; the relay benchmarks build their peers on it.
#include <array>
#include <cstdint>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::bench {

struct RelayPeer {
  testing::TempDir dir;
  test_relay::TestRelay relay{dir.path() / "relay.db"};
  sync::RelayClient client{relay.url(), sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  sync::RoundClock round;
  std::array<std::uint8_t, 32> write{};
  sync::RelayVaultContext context{client, round, write, std::nullopt};

  RelayPeer() { client.access_token = relay.issue_session(relay.create_account("bench@example.com").id, 1).access_token; }
};

}  // namespace tovel::bench
