/*
 * Builds the requests a relay client sends and guards access to its token and its lock. get, post,
 * put and del all go through start, which sets the method, URL and client identification and then
 * applies the client's per-request settings. Authorization is not part of that: it comes
 * separately from bearer_authorization, which fails while no token is held.
 */
#include "features/sync/relay/relay_client.hpp"

#include <algorithm>

namespace tovel::sync {

RelayClient::RelayClient(std::string base, RelayAgentParts transport)
    : client_id(std::move(transport.client_id)),
      call_deadline(transport.call_deadline),
      agent(std::move(transport.agent)),
      trace_slot(std::move(transport.trace_slot)),
      base_url(std::move(base)) {}

RelayClient::~RelayClient() {
  if (access_token) std::fill(access_token->begin(), access_token->end(), '\0');
}

namespace {

RelayHttpRequest start(const RelayClient& client, std::string_view method, std::string url, bool fresh) {
  // Worked out before the URL is moved into the request below; after that `url` no longer reliably
  // holds the address.
  const bool loopback = relay_url_is_loopback(url);
  RelayHttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  request.header("tovel-client", client.client_id);
  apply_relay_request_config(request, client, loopback, fresh);
  return request;
}

}  // namespace

RelayHttpRequest RelayClient::get(std::string url, bool fresh) const { return start(*this, "GET", std::move(url), fresh); }
RelayHttpRequest RelayClient::post(std::string url, bool fresh) const { return start(*this, "POST", std::move(url), fresh); }
RelayHttpRequest RelayClient::put(std::string url, bool fresh) const { return start(*this, "PUT", std::move(url), fresh); }
RelayHttpRequest RelayClient::del(std::string url, bool fresh) const {
  return start(*this, "DELETE", std::move(url), fresh);
}

// A false flag or a client without a deadline leaves what the request already holds, so this can
// add settings but not clear them.
void apply_relay_request_config(RelayHttpRequest& request, const RelayClient& client, bool loopback,
                                bool fresh_connection) {
  if (loopback) request.loopback = true;
  if (fresh_connection) request.fresh_connection = true;
  if (client.call_deadline) request.call_deadline = client.call_deadline;
}

std::expected<std::string, AppError> bearer_authorization(const RelayClient& client) {
  if (!client.access_token) return std::unexpected(AppError::sync("you're not signed in. Sign in first"));
  return "Bearer " + *client.access_token;
}

AppError relay_client_poisoned_error() { return AppError::sync("relay client lock poisoned"); }

// A poisoned lock becomes an ordinary AppError; on success the caller owns the guard.
std::expected<SharedRelayClient::Guard, AppError> lock_relay_client(SharedRelayClient& shared) {
  auto guard = shared.lock();
  if (!guard) return std::unexpected(relay_client_poisoned_error());
  return std::move(*guard);
}

}  // namespace tovel::sync
