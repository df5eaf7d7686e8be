#pragma once
// The relay's account-side endpoints, each group in a file of its own. A handler answers the
// requests of its group and none for every other path.

#include <optional>

#include "support/relay/http_wire.hpp"
#include "support/relay/relay.hpp"
#include "support/relay/relay_clock.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

// POST /auth/refresh, POST /auth/logout.
std::optional<Relay::Reply> serve_session_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);
// POST /devices, PUT /devices/attest.
std::optional<Relay::Reply> serve_device_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);

}  // namespace tovel::test_relay
