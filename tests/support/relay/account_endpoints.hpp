#pragma once
// The relay's account-side endpoints, each group in a file of its own. A handler answers the
// requests of its group and none for every other path.

#include <optional>

#include "support/relay/http_wire.hpp"
#include "support/relay/relay_clock.hpp"
#include "support/relay/relay_reply.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

// POST /auth/refresh, POST /auth/logout.
std::optional<RelayReply> serve_session_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);
// POST /devices, PUT /devices/attest.
std::optional<RelayReply> serve_device_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);

// POST /auth/login, /auth/register, /auth/request-verification, /auth/verify, /auth/reset/request,
// /auth/reset/complete, /auth/reset/undo, /auth/reset/cancel, /auth/rebind,
// /auth/change-password; DELETE /account.
std::optional<RelayReply> serve_auth_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);
// GET /account/key-epoch, POST /account/key-epoch/begin, GET and PUT /account/kit-seed.
std::optional<RelayReply> serve_key_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);

// GET and PUT /roots/{root}; POST /roots/{root}/retire and /roots/{root}/handover.
std::optional<RelayReply> serve_root_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);
// GET /vaults; PUT /vaults/{vault}/root; POST /vaults/{vault}/supersede; GET and PUT /vaults/{vault}/meta.
std::optional<RelayReply> serve_vault_endpoints(RelayStore& store, const RelayClock& clock, const Request& request);

}  // namespace tovel::test_relay
