#pragma once
// One signed-in device against the loopback relay, as the sync drive's relay tests use it: its
// client, its round on the caller's clock, its write capability and the vault context the sync
// calls take. The pauses the context asks for are recorded instead of slept.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/time/clock.hpp"
#include "support/relay/test_relay.hpp"

namespace tovel::sync_testing {

struct RelayDevice {
  sync::RelayClient client;
  sync::RoundClock round;
  std::array<std::uint8_t, 32> write{};
  std::vector<std::chrono::milliseconds> pauses;
  sync::RelayVaultContext context;

  RelayDevice(test_relay::TestRelay& relay, std::int64_t account, std::uint64_t actor, const Clock& clock,
              const std::array<std::uint8_t, 32>& capability = {})
      : client(relay.url(), sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))),
        round(clock),
        write(capability),
        context(client, round, write, std::nullopt,
                sync::RelayPacing{&clock, [this](std::chrono::milliseconds p) { pauses.push_back(p); }}) {
    client.access_token = relay.issue_session(account, actor).access_token;
  }
};

}  // namespace tovel::sync_testing
