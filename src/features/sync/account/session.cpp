/*
 * Keeps three places in step: the account row, the refresh token in the session keyring and the
 * access token in the relay client. A set session_origin marks a session as installed, so
 * installing writes it last and ending clears it first, before the keyring entry goes. Sign-out
 * has a relay half, which may fail, and a local half, which must run second because it drops the
 * token the relay half uses. Refreshing ahead of expiry and the checks of typed e-mail and
 * password complete the set.
 */
#include "features/sync/account/session.hpp"

#include <limits>

#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/secret.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::account::session";
constexpr std::int64_t kRefreshAheadSecs = 120;
constexpr std::size_t kMinPasswordChars = 12;
constexpr std::size_t kMaxPasswordBytes = 128;

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

std::int64_t now_secs(const Clock& clock) { return static_cast<std::int64_t>(unix_now_secs(clock)); }

// Whether the client holds a token whose expiry is known and later than `now`.
Result<bool> token_live(AccountRelay& relay, std::int64_t now) {
  auto expiry = relay.access_token_expiry();
  if (!expiry) return fail<bool>(std::move(expiry.error()));
  // The three dereferences are the call's success, a token being held, and its expiry being known;
  // a token of unknown expiry counts as not live here.
  return *expiry && **expiry && ***expiry > now;
}

// Runs one statement on the store under its lock, reporting the write.
Result<void> write_account(AccountStore& store, std::string_view sql,
                           const std::function<Result<void>(sqlite::Statement&)>& bind = {}) {
  // Leaving the lambda drops the statement and then the lock, so note_write runs with the lock
  // released and also hears of a failed lock, prepare or bind.
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return fail<void>(std::move(held.error()));
    auto stmt = (*held)->prepare(sql);
    if (!stmt) return fail<void>(std::move(stmt.error()));
    if (bind) {
      if (auto r = bind(*stmt); !r) return r;
    }
    return stmt->run();
  }();
  store.note_write(result);
  return result;
}

}  // namespace

AppError relay_client_lock_poisoned() { return relay_client_poisoned_error(); }

AppError session_unauthorized_error() { return relay_fault_to_error({.kind = RelayFaultKind::Kind::Unauthorized}, ""); }

// These strings must match the CHECK on account.key_refused; any other text makes the UPDATE in
// clear_session_rows fail.
std::string_view key_refusal_label(KeyRefusal reason) {
  return reason == KeyRefusal::MasterPassword ? "master-password" : "password-before-change";
}

Result<InstalledSession> read_installed_session(AccountStore& store) {
  auto held = store.lock();
  if (!held) return fail<InstalledSession>(std::move(held.error()));
  auto stmt = (*held)->prepare("SELECT email, session_origin, refresh_token FROM account WHERE id = 0");
  if (!stmt) return fail<InstalledSession>(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail<InstalledSession>(std::move(row.error()));
  InstalledSession out;
  // Without an account row every field stays none, which callers read as no session installed.
  if (!*row) return out;
  out.email = stmt->column_optional_text(0);
  out.session_origin = stmt->column_optional_text(1);
  out.refresh_token = stmt->column_optional_text(2);
  return out;
}

// Normalizing here lets install_session, holding the address as signed in, and clear_session_rows,
// holding the stored one, arrive at the same entry name.
std::string keyring_entry_name(std::string_view email, std::string_view origin) {
  std::string name = sync_protocol::normalize_account_email(email);
  name += '\x1f';
  name += origin;
  return name;
}

Result<std::optional<std::string>> clear_session_rows(AccountStore& store, std::optional<KeyRefusal> reason) {
  using Out = std::optional<std::string>;
  // Runs before store.lock() is taken; a failure stops the call with nothing cleared.
  if (auto id = store.device_actor_id(); !id) return fail<Out>(std::move(id.error()));
  Result<Out> result = [&]() -> Result<Out> {
    auto held = store.lock();
    if (!held) return fail<Out>(std::move(held.error()));
    sqlite::Connection& conn = **held;
    auto tx = sqlite::Transaction::begin_deferred(conn);
    if (!tx) return fail<Out>(std::move(tx.error()));
    auto read = conn.prepare("SELECT email, session_origin FROM account WHERE id = 0");
    if (!read) return fail<Out>(std::move(read.error()));
    auto row = read->step();
    if (!row) return fail<Out>(std::move(row.error()));
    Out entry;
    // The name has to be built before the UPDATE below sets session_origin to NULL. If either
    // column is NULL there is no entry to name, and the caller then deletes nothing.
    if (*row) {
      auto email = read->column_optional_text(0);
      auto origin = read->column_optional_text(1);
      if (email && origin) entry = keyring_entry_name(*email, *origin);
    }
    // Finalizes the SELECT, so no read is left open on the connection when the transaction
    // commits.
    read = sqlite::Statement();
    // Without a reason key_refused keeps its value; clearing it is left to end_session and
    // install_session.
    auto update = conn.prepare(reason ? "UPDATE account SET session_origin = NULL, refresh_token = NULL, "
                                        "key_refused = ?1 WHERE id = 0"
                                      : "UPDATE account SET session_origin = NULL, refresh_token = NULL WHERE id = 0");
    if (!update) return fail<Out>(std::move(update.error()));
    if (reason) {
      if (auto r = update->bind(1, key_refusal_label(*reason)); !r) return fail<Out>(std::move(r.error()));
    }
    if (auto r = update->run(); !r) return fail<Out>(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail<Out>(std::move(r.error()));
    return entry;
  }();
  store.note_write(result);
  return result;
}

void delete_session_keyring_entry(AccountStore& store, std::string_view entry_name) {
  if (auto r = store.session_keyring().remove(entry_name); !r) {
    log::warn(kTarget, "the previous session's keyring entry could not be deleted", {{"error", r.error().message()}});
  }
}

// The rows go first: if that transaction fails, the keyring entry, the expired flag and the
// suspension all stay as they were.
Result<void> clear_installed_session(AccountStore& store, std::optional<KeyRefusal> reason) {
  auto entry = clear_session_rows(store, reason);
  if (!entry) return fail<void>(std::move(entry.error()));
  if (*entry) delete_session_keyring_entry(store, **entry);
  store.set_session_expired(false);
  store.clear_suspension();
  return {};
}

Result<void> clear_key_refused(AccountStore& store) {
  return write_account(store, "UPDATE account SET key_refused = NULL WHERE id = 0");
}

Result<void> end_session(AccountStore& store) {
  if (auto r = clear_installed_session(store, std::nullopt); !r) return r;
  return clear_key_refused(store);
}

Result<bool> drop_session_of_other_relay(AccountStore& store, const std::optional<std::string>& configured_origin) {
  auto session = read_installed_session(store);
  if (!session) return fail<bool>(std::move(session.error()));
  if (!session->session_origin) return false;
  // With no configured origin the comparison is skipped and the session is ended. The origins are
  // compared exactly, with no normalization.
  if (configured_origin && *configured_origin == *session->session_origin) return false;
  log::warn(kTarget, "the installed relay session belongs to another relay address; signed out");
  if (auto r = end_session(store); !r) return fail<bool>(std::move(r.error()));
  return true;
}

// The previous session is cleared first and session_origin is set only by the final UPDATE, so a
// failure at any step in between leaves no session installed.
Result<void> install_session(AccountStore& store, const NewSession& session) {
  if (auto r = clear_installed_session(store, std::nullopt); !r) return r;
  const std::string entry = keyring_entry_name(session.email, session.origin);
  const std::span<const std::uint8_t> token(reinterpret_cast<const std::uint8_t*>(session.refresh_token.data()),
                                            session.refresh_token.size());
  auto placed = store.session_keyring().place(entry, token);
  // The outer error stops the install, while an inner one only means the token is held in memory
  // and is logged as a warning.
  if (!placed) return fail<void>(std::move(placed.error()));
  if (*placed) log::warn(kTarget, kRefreshTokenInMemoryWarning, {{"error", (*placed)->message()}});
  const std::string email = sync_protocol::normalize_account_email(session.email);
  return write_account(store,
                       "UPDATE account SET email = ?1, session_origin = ?2, refresh_token = NULL, "
                       "account_instance = ?3, key_refused = NULL WHERE id = 0",
                       [&](sqlite::Statement& s) -> Result<void> {
                         // Each bind runs only if the one before it succeeded, so the first
                         // failure is the one returned.
                         Result<void> r = s.bind(1, std::string_view(email));
                         if (r) r = s.bind(2, std::string_view(session.origin));
                         if (r) r = s.bind_optional_blob(3, session.account_instance);
                         return r;
                       });
}

// Must run before end_session_and_forget_keys, which drops both tokens that logout and refresh
// rely on.
void sign_out(AccountRelay& relay, AccountStore& store, const Clock& clock) {
  auto attempt = [&]() -> Result<void> {
    if (auto r = relay.set_timeout_override(std::chrono::seconds{3}); !r) return r;
    // A token without a known expiry is tried as it is; an expired one is refreshed first.
    auto expiry = relay.access_token_expiry();
    if (!expiry) return fail<void>(std::move(expiry.error()));
    // With the clock at 1000, a token expiring at 1001 is used directly and one expiring at 1000
    // is refreshed first, as is a missing token.
    const bool usable = *expiry && (!**expiry || ***expiry > now_secs(clock));
    if (usable) {
      auto out = relay.logout();
      // Only a 401 falls through to a refresh and a second logout; success or any other error ends
      // the attempt.
      if (out || !error_is_session_unauthorized(out.error())) return out;
    }
    if (auto r = relay.refresh(store); !r) return r;
    return relay.logout();
  };
  // Collecting the outcome here lets the timeout override be lifted on every path, early returns
  // included.
  auto ended = attempt();
  (void)relay.set_timeout_override(std::nullopt);
  if (!ended) {
    log::debug(kTarget, "sign-out could not end the session on the relay; signing out locally anyway",
               {{"error", ended.error().message()}});
  }
}

Result<void> end_session_and_forget_keys(AccountRelay& relay, AccountStore& store, UnlockedKeys& unlocked,
                                         SessionKeys& session_keys, const std::optional<std::string>& email,
                                         std::optional<KeyRefusal> reason) {
  if (auto r = relay.forget_access_token(); !r) return r;
  // A refusal must not go through end_session, which would set key_refused back to NULL and lose
  // the reason just recorded.
  if (auto r = reason ? clear_installed_session(store, reason) : end_session(store); !r) return r;
  if (auto r = unlocked.clear(); !r) return r;
  if (email) return session_keys.forget_account_keys(*email);
  return session_keys.forget_in_memory();
}

Result<void> refresh_if_due(AccountRelay& relay, AccountStore& store, const Clock& clock) {
  const std::int64_t now = now_secs(clock);
  auto expiry = relay.access_token_expiry();
  if (!expiry) return fail<void>(std::move(expiry.error()));
  // Saturates instead of overflowing, since signed overflow is undefined behaviour.
  const std::int64_t horizon =
      now > std::numeric_limits<std::int64_t>::max() - kRefreshAheadSecs ? std::numeric_limits<std::int64_t>::max()
                                                                         : now + kRefreshAheadSecs;
  // With the clock at 1000 the horizon is 1120: an expiry of 1120 is due and 1121 is not. A held
  // token of unknown expiry is never due; a later 401 in with_session covers it.
  const bool due = !*expiry || (**expiry && ***expiry <= horizon);
  if (!due) return {};
  auto session = read_installed_session(store);
  if (!session) return fail<void>(std::move(session.error()));
  // No installed session is a success, so with_session still runs its step.
  if (!session->session_origin) return {};
  auto refreshed = relay.refresh(store);
  if (refreshed) return {};
  // The expiry is read again after the failure. With the clock at 1000, a token expiring at 1060
  // still serves and the failure is only logged; one expiring at 1000 returns the refresh error.
  auto live = token_live(relay, now);
  if (!live) return fail<void>(std::move(live.error()));
  if (!*live) return refreshed;
  log::debug(kTarget, "proactive refresh failed; the current access token is still live",
             {{"error", refreshed.error().message()}});
  return {};
}

Result<std::string> require_email(std::string_view typed, Reachability reachability) {
  // Checked before the address, so an empty one typed while offline reports offline. The other
  // reachability values do not block.
  if (reachability == Reachability::Offline) return fail<std::string>(AppError::offline());
  std::string email = sync_protocol::normalize_account_email(typed);
  if (email.empty()) return fail<std::string>(AppError::sync("an email address is required"));
  return email;
}

Result<void> check_password_policy(std::string_view password) {
  // Composing first makes the count independent of how an accent was typed: "e" plus a combining
  // acute becomes one character of two bytes.
  std::string composed = unicode::to_nfc(password);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < composed.size(); at += unicode::char_len(composed, at)) ++chars;
  const std::size_t bytes = composed.size();
  // Wipes the composed copy before either check can return, so a refused password is wiped too;
  // the caller's own buffer is untouched.
  sync_protocol::wipe(composed.data(), composed.size());
  if (chars < kMinPasswordChars) {
    return fail<void>(AppError::sync("password must be at least " + std::to_string(kMinPasswordChars) + " characters"));
  }
  // The limits use different units: 33 characters of four bytes each pass the minimum but make 132
  // bytes and are refused, while exactly 128 bytes is accepted.
  if (bytes > kMaxPasswordBytes) return fail<void>(AppError::password_too_long({.max_bytes = kMaxPasswordBytes}));
  return {};
}

}  // namespace tovel::sync
