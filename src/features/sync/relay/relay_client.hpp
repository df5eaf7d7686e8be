// The one object through which the core talks to the relay: its address, its agent, the session's
// access token and the flags the request pipeline reads and sets. The process keeps one behind the
// relay client lock; a relay move or a password check makes a short-lived one of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/relay/relay_agent.hpp"
#include "kernel/error/error.hpp"
#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {

struct RelayClient {
  std::optional<std::int64_t> access_expires_at;
  std::string client_id;
  std::optional<std::chrono::milliseconds> call_deadline;
  std::unique_ptr<RelayAgent> agent;
  std::shared_ptr<RelayTraceSlot> trace_slot;
  std::string base_url;
  std::optional<std::string> access_token;
  std::uint64_t declared_key_epoch = 0;
  std::uint64_t declared_kit_generation = 0;
  bool transport_failure_logged = false;
  bool account_write_refused = false;

  RelayClient() = default;
  RelayClient(std::string base_url, RelayAgentParts transport);
  RelayClient(RelayClient&&) = default;
  RelayClient& operator=(RelayClient&&) = default;
  ~RelayClient();

  // A request under construction: the method on the URL with the client identification and the
  // per-request settings. `fresh_connection` is the operation's flag.
  RelayHttpRequest get(std::string url, bool fresh_connection) const;
  RelayHttpRequest post(std::string url, bool fresh_connection) const;
  RelayHttpRequest put(std::string url, bool fresh_connection) const;
  RelayHttpRequest del(std::string url, bool fresh_connection) const;

  std::expected<RelayHttpAnswer, TransportFailure> send(const RelayHttpRequest& request) const {
    return agent->send(request);
  }
};

// The per-request settings over the agent's own: plain http and no proxy for a relay on this device,
// nothing left in the pool after a fresh-connection request, and the client's whole-call limit.
void apply_relay_request_config(RelayHttpRequest& request, const RelayClient& client, bool loopback,
                                bool fresh_connection);

// "Bearer <token>", or the not-signed-in error when no token is installed.
std::expected<std::string, AppError> bearer_authorization(const RelayClient& client);

using SharedRelayClient = PoisonMutex<RelayClient>;
AppError relay_client_poisoned_error();
std::expected<SharedRelayClient::Guard, AppError> lock_relay_client(SharedRelayClient& shared);

}  // namespace tovel::sync
