/*
 * Renews and ends the relay session and manages the access token held in the relay client. A
 * refresh drops a session belonging to another relay, finds the refresh token, posts it, stores
 * the rotated token, and only then gives the client its new access token. The free functions that
 * take a RelayClient expect the caller to hold its lock, while refresh_session and the
 * ClientAccountRelay methods take it through the shared client. The account store's expired flag
 * and suspension are updated along with the outcome of a refresh.
 */
#include "features/sync/client/session/session_calls.hpp"

#include <algorithm>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/client/session/token_response.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "features/sync/relay/wire_writer.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using Kind = RelayFaultKind::Kind;

constexpr std::string_view kTarget = "tovel::sync::client::session";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// An origin that cannot be derived from the base URL becomes an empty value, not an error.
std::optional<std::string> configured_origin(const RelayClient& client) {
  auto origin = relay_origin(client.base_url);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

// The refresh token, from where the installed session keeps it.
Result<SecretBytes> stored_refresh_token(AccountStore& store, const InstalledSession& session, std::string_view entry) {
  // A token kept in the installed session wins over the keyring, which is then not read at all.
  if (session.refresh_token) return SecretBytes(std::string_view(*session.refresh_token));
  auto held = store.session_keyring().read(entry);
  if (!held) {
    // This run holds no token of its own and the keyring cannot be reached: the session cannot be
    // continued, and the user signs in again.
    log::warn(kTarget, "the session's refresh token could not be read from the keyring",
              {{"error", held.error().message()}});
    return fail<SecretBytes>(AppError::session_expired());
  }
  // A keyring that answers but has no entry is treated like one that cannot be reached: the user
  // has to sign in again.
  if (!*held) return fail<SecretBytes>(AppError::session_expired());
  // The token is sent as JSON text, so it must be valid UTF-8. This is reported as a sync error,
  // not as an expired session.
  if (!is_valid_utf8((*held)->text())) return fail<SecretBytes>(AppError::sync("the keyring's refresh token is not text"));
  return std::move(**held);
}

// The rotated token goes to the session keyring (memory for this run when the keyring refuses it,
// said as at sign-in: the relay has already retired the old token, so after a restart this session
// is gone); a token an older build left in the file is cleared from it at the same time, never
// rewritten.
Result<void> store_rotated_token(AccountStore& store, std::string_view token) {
  // The session is read again here, and the keyring entry is named from the email and origin it
  // holds now.
  auto session = read_installed_session(store);
  if (!session) return fail<void>(std::move(session.error()));
  if (!session->email || !session->session_origin) return fail<void>(AppError::sync("no relay session; sign in first"));
  const std::string entry = keyring_entry_name(*session->email, *session->session_origin);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  auto placed = store.session_keyring().place(entry, bytes);
  // There are two levels of failure. An outer error stops the refresh; an error inside a
  // successful result means the token is held in memory only, which is logged while the refresh
  // goes on.
  if (!placed) return fail<void>(std::move(placed.error()));
  if (*placed) log::warn(kTarget, kRefreshTokenInMemoryWarning, {{"error", (*placed)->message()}});
  if (!session->refresh_token) return {};
  // The lambda confines the store lock to the update, so it is released before note_write runs. A
  // failed lock and a failed update both reach note_write as the same kind of result.
  Result<void> cleared = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return fail<void>(std::move(held.error()));
    return (*held)->exec("UPDATE account SET refresh_token = NULL WHERE id = 0");
  }();
  store.note_write(cleared);
  return cleared;
}

}  // namespace

// The characters are overwritten before the reset, because freeing a string does not clear its
// memory. The expiry goes too, since it describes that token. With no token held, this just leaves
// both empty.
void forget_client_token(RelayClient& client) {
  if (client.access_token) sync_protocol::wipe(client.access_token->data(), client.access_token->size());
  client.access_token.reset();
  client.access_expires_at.reset();
}

Result<void> refresh_session(SharedRelayClient& shared, AccountStore& store, const RelayPacing& pacing) {
  // The guard lives to the end of the function, so the lock is held across the network call and
  // others who need the client wait until the new token is in place.
  auto guard = lock_relay_client(shared);
  if (!guard) return fail<void>(std::move(guard.error()));
  RelayClient& client = **guard;
  auto dropped = drop_session_of_other_relay(store, configured_origin(client));
  if (!dropped) return fail<void>(std::move(dropped.error()));
  // The client's access token came with the dropped session, so it must go before the early return
  // below for a store with no session.
  if (*dropped) forget_client_token(client);
  auto session = read_installed_session(store);
  if (!session) return fail<void>(std::move(session.error()));
  if (!session->email || !session->session_origin) return fail<void>(AppError::session_expired());
  const std::string entry = keyring_entry_name(*session->email, *session->session_origin);
  auto token = stored_refresh_token(store, *session, entry);
  if (!token) return fail<void>(std::move(token.error()));

  const RelayOperation& op = relay_ops::refresh;
  // The bearer is ignored: this request proves itself with the refresh token in its body, and the
  // run below is started with false where the authenticated calls pass true.
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>&) {
    RelayHttpRequest request = c.post(relay_url(c.base_url, "/auth/refresh"), op.fresh_connection);
    request.header("content-type", std::string(kJsonBodyType));
    request.body = WireWriter().begin_object().key("refresh_token").text(token->text()).end_object().take();
    return request;
  };
  const RelayJudge<TokenResponse> judge = [](RelayClient& c,
                                             const RelayHttpAnswer& a) -> std::expected<TokenResponse, RelayFault> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (!status_is_success(a.status)) {
      // A refresh concerns the account and no vault, so a 410 is set by hand to a rejection
      // instead of going through status_fault, which reads it as a replaced vault.
      const RelayFaultKind kind = a.status == 410 ? RelayFaultKind{.kind = Kind::Rejected, .status = 410, .reason = "rejected"}
                                                  : classify_relay_status(a.status, true);
      return std::unexpected(RelayFault::terminal(relay_fault_to_error(kind, c.base_url)));
    }
    auto body = read_relay_body(c, a);
    if (!body) return std::unexpected(std::move(body.error()));
    auto reply = read_token_response(*body);
    // The body holds the new tokens in plain text, so it is zeroed before the result is checked,
    // on a failed parse as well. TokenResponse must therefore own its text and not point into the
    // body.
    sync_protocol::wipe(body->data(), body->size());
    if (!reply) return std::unexpected(RelayFault::terminal(std::move(reply.error())));
    return std::move(*reply);
  };
  auto reply = run_relay_operation<TokenResponse>(client, op, false, build, judge, pacing);
  if (!reply) {
    const AppError& error = reply.error();
    // The relay no longer accepts the session. The access token is forgotten, the session is
    // marked expired and any suspension is cleared; the caller gets the expired-session error with
    // the relay's own error kept as context.
    if (error_is_session_unauthorized(error)) {
      forget_client_token(client);
      store.set_session_expired(true);
      store.clear_suspension();
      return fail<void>(error_keep_context(AppError::session_expired(), error));
    }
    // Other failures, such as a busy relay, leave the client's token and the expired flag as they
    // were. A suspension found in the error is recorded, and the error is still returned.
    if (auto suspension = suspension_in_error(error)) store.record_suspension(std::move(*suspension));
    return fail<void>(std::move(reply.error()));
  }
  // The rotated token is stored first. If that fails, the function returns before the flags or the
  // client's access token change.
  if (auto stored = store_rotated_token(store, reply->refresh_token); !stored) return stored;
  store.set_session_expired(false);
  store.clear_suspension();
  // Wipes the previous access token before the new one is assigned over it.
  forget_client_token(client);
  client.access_token = reply->access_token;
  client.access_expires_at = reply->access_expires_at;
  return {};
}

// The caller must hold the client lock. The access token stays in the client afterwards;
// forget_access_token is the separate step that removes it.
Result<void> logout_session(RelayClient& client, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::logout;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = c.post(relay_url(c.base_url, "/auth/logout"), op.fresh_connection);
    if (bearer) request.header("authorization", *bearer);
    request.body = std::string();
    return request;
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> std::expected<bool, RelayFault> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    // The body of a success is never read.
    if (status_is_success(a.status)) return true;
    // Logging out is an account-level request, so a 410 is read as a refusal of it.
    return std::unexpected(account_status_fault(c, a.status));
  };
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return fail<void>(std::move(done.error()));
  return {};
}

// The two layers answer different questions. An empty outer value means the client holds no access
// token; a filled outer value with an empty inner one means a token whose expiry is not known. A
// token expiring at 5000 gives 5000 inside both.
Result<std::optional<std::optional<std::int64_t>>> ClientAccountRelay::access_token_expiry() {
  using Out = std::optional<std::optional<std::int64_t>>;
  auto guard = lock_relay_client(shared_);
  if (!guard) return fail<Out>(std::move(guard.error()));
  if (!(*guard)->access_token) return Out();
  return Out((*guard)->access_expires_at);
}

Result<void> ClientAccountRelay::forget_access_token() {
  auto guard = lock_relay_client(shared_);
  if (!guard) return fail<void>(std::move(guard.error()));
  forget_client_token(**guard);
  return {};
}

// An empty timeout removes the override by clearing the client's call deadline.
Result<void> ClientAccountRelay::set_timeout_override(std::optional<std::chrono::seconds> timeout) {
  auto guard = lock_relay_client(shared_);
  if (!guard) return fail<void>(std::move(guard.error()));
  (*guard)->call_deadline = timeout ? std::optional<std::chrono::milliseconds>(*timeout) : std::nullopt;
  return {};
}

Result<void> ClientAccountRelay::logout() {
  auto guard = lock_relay_client(shared_);
  if (!guard) return fail<void>(std::move(guard.error()));
  // The guard is still alive during this call, so the lock covers the whole logout request.
  return logout_session(**guard, pacing_);
}

// No lock is taken here because refresh_session takes it itself.
Result<void> ClientAccountRelay::refresh(AccountStore& store) { return refresh_session(shared_, store, pacing_); }

}  // namespace tovel::sync
