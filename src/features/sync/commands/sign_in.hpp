#pragma once
// Signing this device in: the typed address folded to the one form the account was made with, the
// master password turned into the relay credential here, the relay's session installed (account
// row, refresh token in the session keyring, access token in the relay client, the cached account
// key), and on the way what an earlier session left open settled: a password change begun here,
// roots re-wrapped by another device, the recovery kit. Then the device is labelled and enrolled.
// The credential and every account-write capability wipe themselves once their step is done.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/keyring_store.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/token_response.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/reachability/reachability.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::size_t kDeviceNameMaxChars = 64;

// The one form of an address the user typed: trimmed, fully lower-cased, then in NFC. Every
// command that takes a typed address applies it first; nothing below folds case again.
std::string typed_account_email(std::string_view typed);

// Wipes a credential when the scope that holds it ends, on every path.
struct CredentialWipe {
  AccountCredential& credential;
  ~CredentialWipe() { zeroize_credential(credential); }
};

// The typed address in its one form, refused while offline or when nothing is left of it.
Result<std::string> require_typed_email(std::string_view typed, Reachability reachability);

// An address of this many bytes (in its one form) or more is refused where the relay mails it.
inline constexpr std::size_t kAddressTooLongBytes = 255;
Result<void> refuse_long_address(std::string_view email);

// The credential for the relay address the client is configured for.
Result<AccountCredential> credential_for_relay(SharedRelayClient& shared, std::string_view email,
                                               std::string_view password);

// The call of a command that has the relay mail the typed address: the address checked (offline,
// empty, too long) and handed over in its one form, on the held relay client.
Result<void> call_for_mailed_address(std::string_view typed, Reachability reachability, SharedRelayClient& shared,
                                     const std::function<Result<void>(RelayClient&, std::string_view)>& call);

// A call that proves the credential, under the relay client lock: the auth hash as text and the
// account verifier for `origin`, both wiped once the call returns.
Result<TokenResponse> call_with_credential_proof(
    SharedRelayClient& shared, const AccountCredential& credential, std::string_view origin,
    const std::function<Result<TokenResponse>(RelayClient&, std::string_view, std::span<const std::uint8_t, 32>)>&
        call);

// The trimmed name, at most 64 Unicode scalar values and not empty.
Result<std::string> validate_device_name(std::string_view raw);

// Only the recovery-kit step differs: a registration that cannot read the relay's kit slot goes on
// with this device's kit, where a sign-in only logs.
enum class SignInMode : std::uint8_t { Registration = 0, SignIn = 1 };

struct SignInContext {
  SharedRelayClient& shared;
  AccountStore& store;
  SessionKeys& session_keys;
  SyncDb& sync;
  SyncState& state;
  AppState& config;
  SharedReachability& reachability;
  sync_protocol::RandomBytes& random;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

Result<void> handle_login_request(std::string_view email, std::string_view password, std::string_view device_name,
                                  SignInMode mode, const SignInContext& in);

// Installs the session the relay granted for `email` (already in its one form) and settles what
// the previous session left open; `device_name` is already validated.
Result<void> complete_sign_in(std::string_view email, const AccountCredential& credential,
                              std::string_view device_name, SignInMode mode, const TokenResponse& reply,
                              std::string_view origin, const SignInContext& in);

// Moves an open re-tune of the credential to its newer KDF version with the password just
// entered. Never fails: what goes wrong is logged and the next sign-in retries.
void retune_credential_after_sign_in(const SignInContext& in, std::string_view password);

struct LoginArguments final : RequestArguments {
  LoginArguments(std::string e, SecretBytes p, std::string d)
      : email(std::move(e)), password(std::move(p)), device_name(std::move(d)) {}
  std::string email;
  SecretBytes password;
  std::string device_name;
};

// The context of a sign-in served on the sync thread (its row's states fetched).
SignInContext sign_in_context(DispatchContext& c, const Clock& clock);

DispatchRow login_row();

// `sync_login`.
Result<nlohmann::ordered_json> sync_login(std::string email, std::string master_password, std::string device_name,
                                          SyncScheduler& scheduler);

}  // namespace tovel::sync
