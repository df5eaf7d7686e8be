#pragma once
// What the account's session operations need of the relay client: its access token and expiry
// (held only in memory, behind the client's one lock), the per-request timeout override, and the
// relay's logout and refresh. The relay client implements it; each call takes the client's lock
// for itself (a poisoned lock fails with "relay client lock poisoned") and none is made while the
// account store's lock is held.

#include <chrono>
#include <cstdint>
#include <optional>

#include "kernel/error/error.hpp"

namespace tovel::sync {

class AccountStore;

// How reachable the relay is.
enum class Reachability : std::uint8_t { Online, Offline, RelayUnreachable, Unknown, Unconfigured };

class AccountRelay {
 public:
  virtual ~AccountRelay() = default;

  // None without an access token; otherwise the token's expiry in seconds since the epoch, when known.
  virtual Result<std::optional<std::optional<std::int64_t>>> access_token_expiry() = 0;
  virtual Result<void> forget_access_token() = 0;
  // Every request's timeout while set.
  virtual Result<void> set_timeout_override(std::optional<std::chrono::seconds> timeout) = 0;

  // Ends the session on the relay with the held access token.
  virtual Result<void> logout() = 0;
  // Trades the installed session's refresh token for a new access token (rotating the refresh
  // token where it is kept).
  virtual Result<void> refresh(AccountStore& store) = 0;
};

AppError relay_client_lock_poisoned();
// The relay's answer 401 to a session's token; `error_is_session_unauthorized` (the relay client's
// one test) tells it apart from every other error.
AppError session_unauthorized_error();
bool error_is_session_unauthorized(const AppError& error);

}  // namespace tovel::sync
