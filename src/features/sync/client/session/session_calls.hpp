#pragma once
// The relay session's two calls over the shared relay client: the refresh that trades the
// installed session's refresh token for a new access token (rotating the refresh token where it is
// kept), and the logout. `ClientAccountRelay` is the account's session seam over the real client,
// and `with_relay_session` runs one authenticated step under the session retry.

#include <chrono>
#include <functional>
#include <optional>

#include "features/sync/account/relay.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Takes the relay client lock itself, for the whole call, the account store's work included.
Result<void> refresh_session(SharedRelayClient& shared, AccountStore& store, const RelayPacing& pacing = {});
// On a client the caller holds. Changes neither the client's token nor the account store.
Result<void> logout_session(RelayClient& client, const RelayPacing& pacing = {});

class ClientAccountRelay final : public AccountRelay {
 public:
  explicit ClientAccountRelay(SharedRelayClient& shared, RelayPacing pacing = {})
      : shared_(shared), pacing_(std::move(pacing)) {}

  Result<std::optional<std::optional<std::int64_t>>> access_token_expiry() override;
  Result<void> forget_access_token() override;
  Result<void> set_timeout_override(std::optional<std::chrono::seconds> timeout) override;
  Result<void> logout() override;
  Result<void> refresh(AccountStore& store) override;

 private:
  SharedRelayClient& shared_;
  RelayPacing pacing_;
};

// Drops the client's access token and its expiry together, wiping the token.
void forget_client_token(RelayClient& client);

// The session retry of one step that takes the relay client lock itself: the proactive refresh,
// the step, and after the relay's 401 one refresh (with the lock released) and one more step.
template <class T>
Result<T> with_relay_session(SharedRelayClient& shared, AccountStore& store, const Clock& clock,
                             const std::function<Result<T>()>& step, const RelayPacing& pacing = {}) {
  ClientAccountRelay relay(shared, pacing);
  return with_session<T>(relay, store, clock, step);
}

// The same for an operation that runs on a client the caller holds: each run takes the lock for
// itself and releases it before a refresh.
template <class T>
Result<T> with_locked_session(SharedRelayClient& shared, AccountStore& store, const Clock& clock,
                              const std::function<Result<T>(RelayClient&)>& operation,
                              const RelayPacing& pacing = {}) {
  return with_relay_session<T>(
      shared, store, clock,
      [&]() -> Result<T> {
        auto guard = lock_relay_client(shared);
        if (!guard) return std::unexpected(std::move(guard.error()));
        return operation(**guard);
      },
      pacing);
}

}  // namespace tovel::sync
