#pragma once
// The relay client held for one exchange of a leg, with the session its POST /sync calls share.

#include <optional>
#include <utility>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/round_clock.hpp"
#include "features/sync/relay/relay_client.hpp"

namespace tovel::sync {

// The vault write capability is wiped when the hold goes, on every path.
struct RelayHold {
  SharedRelayClient::Guard guard;
  sync_protocol::Key32 capability;
  RelayVaultContext session;

  RelayHold(SharedRelayClient::Guard g, sync_protocol::Key32 cap, RoundClock& clock, std::optional<RootId> root)
      : guard(std::move(g)), capability(std::move(cap)), session(*guard, clock, capability.view(), root) {}
  ~RelayHold() { sync_protocol::wipe(capability.writable()); }
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;
};

}  // namespace tovel::sync
