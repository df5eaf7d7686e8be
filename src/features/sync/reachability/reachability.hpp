#pragma once
// The relay's reachability as the front end sees it: one shared byte, moved by compare-and-swap
// by three writers (the health probe, the front end's network report, the sync round), each
// computing the new value from the one it replaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "features/sync/account/relay.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"

namespace tovel::sync {

// "online", "offline", "relay-unreachable", "unknown", "unconfigured".
std::string_view reachability_wire_name(Reachability value);
// A stored byte: 0 to 4 by the table; anything larger reads as unknown.
Reachability reachability_from_byte(std::uint8_t byte);

// What one probe of the relay met.
enum class ProbeResult : std::uint8_t { RelayAnswer, NonRelayAnswer, NoAnswer };

Reachability after_probe(Reachability old, ProbeResult result);
// The front end's report that the device's network is up or down.
Reachability after_network_report(Reachability old, bool online);
// A sync round's relay exchange: success (null) or its error.
Reachability after_round(Reachability old, const AppError* error);

class SharedReachability {
 public:
  explicit SharedReachability(Reachability initial = Reachability::Unknown)
      : value_(static_cast<std::uint8_t>(initial)) {}

  Reachability load() const { return reachability_from_byte(value_.load()); }
  // Moves the value by `rule` from the value it replaces, until the swap holds; the new value.
  Reachability update(const std::function<Reachability(Reachability)>& rule);
  // For a test that needs a byte no writer stores.
  void store_byte(std::uint8_t byte) { value_.store(byte); }

 private:
  std::atomic<std::uint8_t> value_;
};

// One GET /health under the relay client lock, then the probe's update of the shared value. Fails
// only when the lock is poisoned, leaving the value as it was.
Result<Reachability> probe_relay_health(SharedRelayClient& shared, SharedReachability& reachability,
                                        const RelayPacing& pacing = {});

}  // namespace tovel::sync
