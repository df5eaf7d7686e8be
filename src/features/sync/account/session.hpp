#pragma once
// The relay session as this device keeps it: the `account` row's columns (e-mail, session origin,
// `key_refused`), the refresh token in the session keyring (entry "<e-mail>\x1f<origin>"), the
// access token in the relay client's memory. Naming, installing, ending and dropping a session,
// the proactive refresh, the session retry of a relay step, and the checks of typed inputs.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/account/relay.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct InstalledSession {
  std::optional<std::string> email;
  std::optional<std::string> session_origin;  // set exactly while a session is installed
  // Always none from this build: a token the keyring refuses stays in memory, never in the file.
  std::optional<std::string> refresh_token;
};

// Why a session was ended because the relay refused this device's key: which password the next
// sign-in takes.
enum class KeyRefusal : std::uint8_t { MasterPassword, PasswordBeforeChange };
std::string_view key_refusal_label(KeyRefusal reason);

Result<InstalledSession> read_installed_session(AccountStore& store);
// The canonical e-mail (trimmed, NFC, case kept), U+001F, the origin.
std::string keyring_entry_name(std::string_view email, std::string_view origin);

// Clears `session_origin` and `refresh_token` (and records a refusal's reason) in one transaction;
// the keyring entry name of the session it cleared, when it had an e-mail and an origin.
Result<std::optional<std::string>> clear_session_rows(AccountStore& store, std::optional<KeyRefusal> reason);
// Failures are logged, never returned.
void delete_session_keyring_entry(AccountStore& store, std::string_view entry_name);
Result<void> clear_installed_session(AccountStore& store, std::optional<KeyRefusal> reason);
Result<void> clear_key_refused(AccountStore& store);
Result<void> end_session(AccountStore& store);
// Ends an installed session whose origin is not the configured relay's (or when no relay is
// configured); whether one was ended.
Result<bool> drop_session_of_other_relay(AccountStore& store, const std::optional<std::string>& configured_origin);

struct NewSession {
  std::string email;
  std::string origin;
  std::string refresh_token;
  std::optional<std::vector<std::uint8_t>> account_instance;
};
inline constexpr std::string_view kRefreshTokenInMemoryWarning =
    "keyring unavailable; this session's refresh token is kept in memory until Tovel quits, so sign in again after "
    "restarting Tovel";
// Installs a signed-in session: ends the previous one's rows and entry, puts the refresh token in
// the session keyring (in memory for this run when the keyring refuses it, with the warning above),
// then records the e-mail, origin and account identifier with `refresh_token` NULL and
// `key_refused` cleared.
Result<void> install_session(AccountStore& store, const NewSession& session);

// The relay side of signing out, best effort with a 3 s timeout per call; never fails.
void sign_out(AccountRelay& relay, AccountStore& store, const Clock& clock);
// The local side: forgets the access token, ends the session (recording a refusal's reason), wipes
// the unlocked keys and the cached account keys (and their keyring entry when the e-mail is known).
// Stops at the first failure.
Result<void> end_session_and_forget_keys(AccountRelay& relay, AccountStore& store, UnlockedKeys& unlocked,
                                         SessionKeys& session_keys, const std::optional<std::string>& email,
                                         std::optional<KeyRefusal> reason);

// Refreshes a missing access token, or one that expires within 120 s, when a session is installed.
// A failed refresh while the current token is still live is not an error.
Result<void> refresh_if_due(AccountRelay& relay, AccountStore& store, const Clock& clock);

// The session retry of one relay step: the proactive refresh, the step, and after the relay's 401
// (of either) one refresh and one more run of the step. Any other failure stands as it is.
template <class T>
Result<T> with_session(AccountRelay& relay, AccountStore& store, const Clock& clock,
                       const std::function<Result<T>()>& step) {
  Result<T> first = [&]() -> Result<T> {
    if (auto due = refresh_if_due(relay, store, clock); !due) return std::unexpected(std::move(due.error()));
    return step();
  }();
  if (first || !error_is_session_unauthorized(first.error())) return first;
  if (auto refreshed = relay.refresh(store); !refreshed) return std::unexpected(std::move(refreshed.error()));
  return step();
}

// The canonical form of a typed address: `Offline` while the relay is offline, "an email address is
// required" when nothing is left after trimming.
Result<std::string> require_email(std::string_view typed, Reachability reachability);
// At least 12 characters and at most 128 bytes, counted in Normalization Form C.
Result<void> check_password_policy(std::string_view password);

}  // namespace tovel::sync
