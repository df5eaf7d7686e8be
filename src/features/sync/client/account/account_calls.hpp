#pragma once
// The account's requests to the relay: signing in, registering, confirming the address,
// completing a reset, moving the credential to another relay address and deleting the account,
// with the suspension bookkeeping after an account call and the code-refusal mappers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/account/store.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/token_response.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

using AccountVerifier = std::span<const std::uint8_t, 32>;

struct RegisterResponse {
  bool pending_verification = false;
};

// Each runs on a client the caller holds. The e-mail is the canonical one the caller passes.
Result<TokenResponse> relay_login(RelayClient& client, std::string_view email, std::string_view auth_hash,
                                  AccountVerifier verifier, const RelayPacing& pacing = {});
// An invitation that is empty after trimming is sent as null.
Result<RegisterResponse> register_account(RelayClient& client, std::string_view email, std::string_view auth_hash,
                                          std::optional<std::string_view> invitation, const RelayPacing& pacing = {});
// Asks the relay to mail a (new) verification code to the address; any 2xx is success.
Result<void> request_address_verification(RelayClient& client, std::string_view email, const RelayPacing& pacing = {});
Result<void> verify_address(RelayClient& client, std::string_view email, std::string_view code,
                            std::string_view auth_hash, const RelayPacing& pacing = {});
// The reset by e-mail around its completion: asking for the codes, taking the reset back with the
// previous password's hash or with the cancel code. Any 2xx is success.
Result<void> reset_request(RelayClient& client, std::string_view email, const RelayPacing& pacing = {});
Result<void> reset_undo(RelayClient& client, std::string_view email, std::string_view previous_auth_hash,
                        const RelayPacing& pacing = {});
Result<void> reset_cancel(RelayClient& client, std::string_view code, const RelayPacing& pacing = {});
Result<TokenResponse> reset_complete(RelayClient& client, std::string_view email, std::string_view code,
                                     std::string_view new_auth_hash, AccountVerifier verifier,
                                     const RelayPacing& pacing = {});
Result<void> rebind_auth_hash(RelayClient& client, std::string_view current_auth_hash,
                              std::string_view new_auth_hash, const RelayPacing& pacing = {});
Result<void> delete_account(RelayClient& client, std::string_view auth_hash, const RelayPacing& pacing = {});

// The relay's 401 to a code becomes the code's own refusal; everything else passes unchanged.
Result<void> map_verification_code_refusal(Result<void> result);
Result<TokenResponse> map_reset_code_refusal(Result<TokenResponse> result);

// Under the session retry (the client lock taken per send).
Result<void> delete_account_with_session(SharedRelayClient& shared, AccountStore& store, std::string_view auth_hash,
                                         const Clock& clock = system_clock(), const RelayPacing& pacing = {});

struct RebindRequest {
  std::string email;  // canonical
  std::string password;
  std::string new_origin;
  SharedRelayClient& shared;
  AccountStore& store;
};
// Moves the credential from `current_origin` to the request's new origin; the current credential
// (KDF version 1) on success. Every other derived value is wiped on every path.
Result<AccountCredential> rebind_with_session(const RebindRequest& request, std::string_view current_origin,
                                              const Clock& clock = system_clock(), const RelayPacing& pacing = {});

// The suspension notice after an account call: a success or the relay's 401 clears it, a
// suspension records it with its sentence, anything else leaves it.
void settle_session_after_call(AccountStore& store, const AppError* failure);
template <class T>
void settle_session_after_call(AccountStore& store, const Result<T>& result) {
  settle_session_after_call(store, result ? nullptr : &result.error());
}

// True when the whole body is the reset-window refusal.
bool read_reset_window_refusal(std::string_view body);

}  // namespace tovel::sync
