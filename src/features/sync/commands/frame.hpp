#pragma once
// What the three account commands share: a password carried to the sync thread in a buffer that
// wipes itself, the application's clock, and a fresh relay agent for the password check's own
// client.

#include <functional>
#include <memory>
#include <string>

#include "features/sync/account/keyring_store.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/request.hpp"
#include "kernel/command/command.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Moves the text into a wiping buffer and wipes what the string held.
SecretBytes take_secret_text(std::string& text);

// The managed clock when one is registered (tests), the system's otherwise; `hold` keeps it alive.
const Clock& command_clock(AppHandle& app, std::shared_ptr<Clock>& hold);

// A new agent for a client of its own, with the shared client's identifier, built on the
// process's environment (its proxy settings).
std::function<RelayAgentParts()> fresh_agent_like(SharedRelayClient& shared);

}  // namespace tovel::sync
