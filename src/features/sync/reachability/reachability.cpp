/*
 * Works out the next reachability state from a probe result, a network report or a round's
 * outcome, and applies such a rule to the shared value in a retry loop. The rules touch no shared
 * state themselves. probe_relay_health ties them together: it sends one request under the relay
 * client lock, reduces what came back to a ProbeResult, and updates the value once the lock is
 * released.
 */
#include "features/sync/reachability/reachability.hpp"

namespace tovel::sync {

std::string_view reachability_wire_name(Reachability value) {
  switch (value) {
    case Reachability::Online: return "online";
    case Reachability::Offline: return "offline";
    case Reachability::RelayUnreachable: return "relay-unreachable";
    case Reachability::Unknown: return "unknown";
    case Reachability::Unconfigured: return "unconfigured";
  }
  return "unknown";
}

Reachability reachability_from_byte(std::uint8_t byte) {
  return byte <= static_cast<std::uint8_t>(Reachability::Unconfigured) ? static_cast<Reachability>(byte)
                                                                       : Reachability::Unknown;
}

Reachability after_probe(Reachability old, ProbeResult result) {
  switch (result) {
    // An answer of either kind shows that the network works, so it replaces even Offline.
    case ProbeResult::RelayAnswer: return Reachability::Online;
    case ProbeResult::NonRelayAnswer: return Reachability::RelayUnreachable;
    case ProbeResult::NoAnswer: break;
  }
  // Silence adds nothing to a known network outage, so Offline stays; from Online, Unknown or
  // Unconfigured the value becomes RelayUnreachable.
  return old == Reachability::Offline ? Reachability::Offline : Reachability::RelayUnreachable;
}

Reachability after_network_report(Reachability old, bool online) {
  if (!online) return Reachability::Offline;
  // A working network says nothing yet about the relay, so both failure states go back to Unknown
  // rather than to Online; Online and Unconfigured stay.
  if (old == Reachability::Offline || old == Reachability::RelayUnreachable) return Reachability::Unknown;
  return old;
}

Reachability after_round(Reachability old, const AppError* error) {
  if (error == nullptr) return Reachability::Online;
  // Other errors do not show that the relay is out of reach, so they leave the state alone.
  if (!error->is(AppError::Variant::RelayUnreachable)) return old;
  return old == Reachability::Offline ? Reachability::Offline : Reachability::RelayUnreachable;
}

Reachability SharedReachability::update(const std::function<Reachability(Reachability)>& rule) {
  std::uint8_t old = value_.load();
  for (;;) {
    const Reachability next = rule(reachability_from_byte(old));
    // A failed swap loads the current byte into `old`, and the rule runs again on that. If a probe
    // turns Online into RelayUnreachable while a report stores Offline, the second pass sees
    // Offline and keeps it. A rule may therefore run several times and must have no side effects.
    if (value_.compare_exchange_weak(old, static_cast<std::uint8_t>(next))) return next;
  }
}

Result<Reachability> probe_relay_health(SharedRelayClient& shared, SharedReachability& reachability,
                                        const RelayPacing& pacing) {
  ProbeResult result = ProbeResult::NoAnswer;
  {
    auto guard = lock_relay_client(shared);
    if (!guard) return std::unexpected(std::move(guard.error()));
    RelayClient& client = **guard;
    const RelayOperation& op = relay_ops::probe_health;
    if (client.trace_slot) client.trace_slot->clear();
    const RelayHttpRequest request = client.get(relay_url(client.base_url, "/health"), op.fresh_connection);
    auto answer = client.send(request);
    if (answer) {
      client.transport_failure_logged = false;
      // Only the header decides here; the status code is not looked at.
      result = answer->header("tovel-relay") ? ProbeResult::RelayAnswer : ProbeResult::NonRelayAnswer;
    } else {
      // The outage is recorded as any operation's; its error only says what the probe says.
      (void)detail::relay_after_failure(client, op, RelayFault::wire(std::move(answer.error())), 0, pacing);
    }
  }
  return reachability.update([result](Reachability old) { return after_probe(old, result); });
}

}  // namespace tovel::sync
