/*
 * Runs account creation and address confirmation against the relay, from the command-table entry
 * points down to the relay calls. A command packs its arguments into a tagged request and waits on
 * the scheduler; the dispatch row with that tag names a run function, which casts the arguments
 * back, calls the matching handler and turns the outcome into JSON. Registration chains three
 * stages, the relay call, the minting of the kit and a normal login, and stops after the first
 * when the relay wants the address verified.
 */
#include "features/sync/commands/register.hpp"

#include <memory>
#include <utility>

#include "components/unicode/unicode.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel::sync {
namespace {

// Naming T at the call lets one AppError leave functions and lambdas of different result types.
template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

// The address is written for the pending form only. after_register compares the same "kind" text,
// so the two must change together.
nlohmann::ordered_json RegisterOutcome::to_json() const {
  nlohmann::ordered_json out;
  if (kind == Kind::Registered) {
    out["kind"] = "registered";
  } else {
    out["kind"] = "pending-verification";
    out["email"] = email;
  }
  return out;
}

// The policy check and the opening of the local store come before the relay call, so a weak
// password or an unusable store ends the call while no account has been created yet.
Result<RegisterOutcome> handle_register_request(std::string_view typed_email, std::string_view password,
                                                std::string_view device_name, std::string_view invitation,
                                                const SignInContext& in) {
  if (in.reachability.load() == Reachability::Offline) return fail<RegisterOutcome>(AppError::offline());
  const std::string email = typed_account_email(typed_email);
  if (email.empty()) return fail<RegisterOutcome>(AppError::sync("an email address is required"));
  if (auto fits = refuse_long_address(email); !fits) return fail<RegisterOutcome>(std::move(fits.error()));
  if (auto allowed = check_password_policy(password); !allowed) return fail<RegisterOutcome>(std::move(allowed.error()));
  // Creates the account row (and its actor id); a store that failed to open stops here.
  if (auto actor = in.store.device_actor_id(); !actor) return fail<RegisterOutcome>(std::move(actor.error()));
  // Derived before the client is locked for the call below, so that lock is not held during the
  // derivation.
  auto credential = credential_for_relay(in.shared, email, password);
  if (!credential) return fail<RegisterOutcome>(std::move(credential.error()));
  {
    // The guard covers the early returns in this block as well as its normal end. The block closes
    // before the login, which works from the password and not from this credential.
    CredentialWipe wipe{*credential};
    // An invitation that is blank after trimming is passed on empty and not refused here, unlike
    // the verification code further down.
    const std::string_view code = unicode::trim_white_space(invitation);
    // The lambda limits the client lock and the hash text to this one call. Both are gone before
    // the kit is minted and before the login, which works with the same shared client.
    Result<RegisterResponse> registered = [&]() -> Result<RegisterResponse> {
      auto client = lock_relay_client(in.shared);
      if (!client) return fail<RegisterResponse>(std::move(client.error()));
      const AuthHashText hash(credential->auth_hash.view());
      return register_account(**client, email, hash.text(), code, in.pacing);
    }();
    if (!registered) return fail<RegisterOutcome>(std::move(registered.error()));
    // Leaves before the minting: a pending account gets no kit and no login. The address returned
    // is the one sent to the relay, not the raw typed text.
    if (registered->pending_verification) return RegisterOutcome{RegisterOutcome::Kind::PendingVerification, email};
    // Needs the wrapping key of the credential above, so it has to stay inside the block that
    // wipes it.
    if (auto minted = mint_account_kit(in.store, email, credential->wrapping_key.view(), 0, in.random); !minted) {
      return fail<RegisterOutcome>(std::move(minted.error()));
    }
  }
  // Takes the typed address and the password again, since nothing derived for the registration
  // outlives the block above.
  if (auto signed_in = handle_login_request(typed_email, password, device_name, SignInMode::Registration, in);
      !signed_in) {
    return fail<RegisterOutcome>(std::move(signed_in.error()));
  }
  // The defaults of the struct already say Registered with an empty address.
  return RegisterOutcome{};
}

// The callback sends the address handed to it by call_for_mailed_address, not typed_email.
// Reachability comes by value, so the call works with the state its caller read.
Result<void> handle_request_address_verification_request(std::string_view typed_email, SharedRelayClient& shared,
                                                         Reachability reachability, const RelayPacing& pacing) {
  return call_for_mailed_address(typed_email, reachability, shared, [&](RelayClient& client, std::string_view email) {
    return request_address_verification(client, email, pacing);
  });
}

// Writes nothing on this device and does not sign in; a confirmed address still needs a separate
// login.
Result<void> handle_verify_address_request(std::string_view typed_email, std::string_view token,
                                           std::string_view password, SharedRelayClient& shared,
                                           Reachability reachability, const RelayPacing& pacing) {
  auto email = require_typed_email(typed_email, reachability);
  if (!email) return fail<void>(std::move(email.error()));
  const std::string_view code = unicode::trim_white_space(token);
  // Tested after trimming, so a code of two spaces counts as missing and is refused before any key
  // is derived.
  if (code.empty()) return fail<void>(AppError::sync("a verification code is required"));
  if (auto allowed = check_password_policy(password); !allowed) return allowed;
  auto credential = credential_for_relay(shared, *email, password);
  if (!credential) return fail<void>(std::move(credential.error()));
  // Locals are destroyed in reverse order: first the hash text, then the client lock, then this
  // guard, which therefore runs while the credential still exists. Keep it declared directly after
  // the credential.
  CredentialWipe wipe{*credential};
  auto client = lock_relay_client(shared);
  if (!client) return fail<void>(std::move(client.error()));
  const AuthHashText hash(credential->auth_hash.view());
  return map_verification_code_refusal(verify_address(**client, *email, code, hash.text(), pacing));
}

namespace {

SyncAnswer run_register(DispatchContext& c) {
  // The cast gives null both for a request without arguments and for one of another type; either
  // ends in the error below.
  auto* arguments = dynamic_cast<RegisterArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the registration request carries no credentials"));
  // Declared out here so that a clock kept in it lives until the handler has returned.
  std::shared_ptr<Clock> hold;
  auto out = handle_register_request(arguments->email, arguments->password.text(), arguments->device_name,
                                     arguments->invitation, sign_in_context(c, command_clock(c.app, hold)));
  // Cleared before the outcome is looked at, so success and failure both pass through it.
  arguments->password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return out->to_json();
}

// Only a registration that signed in leaves a kit to cover.
void after_register(DispatchContext& c, const nlohmann::ordered_json& value) {
  // A pending verification is also a successful answer, so the kind has to be tested. A missing
  // "kind" reads as empty text and queues nothing.
  if (value.value("kind", "") == "registered") queue_kit_cover_sweep(c.app, c.scheduler);
}

SyncAnswer run_request_address_verification(DispatchContext& c) {
  auto* arguments = dynamic_cast<AddressArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the verification request carries no address"));
  auto out = handle_request_address_verification_request(arguments->email, c.scheduler.relay_client(),
                                                         c.reachability->load());
  if (!out) return std::unexpected(std::move(out.error()));
  // The command has no value to report, so success is JSON null.
  return nlohmann::ordered_json(nullptr);
}

SyncAnswer run_verify_address(DispatchContext& c) {
  auto* arguments = dynamic_cast<VerifyAddressArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the verification carries no code"));
  auto out = handle_verify_address_request(arguments->email, arguments->token, arguments->password.text(),
                                           c.scheduler.relay_client(), c.reachability->load());
  arguments->password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

// The states cover the whole chain including the login, which gets them through sign_in_context.
// The two address rows below name Reachability alone, the one context pointer their run functions
// dereference.
DispatchRow register_row() {
  return DispatchRow{.tag = kRegisterTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::SyncDb,
                                DispatchState::SyncState, DispatchState::AppState, DispatchState::Reachability},
                     .handler = run_register,
                     .after_success = after_register};
}

DispatchRow request_address_verification_row() {
  return DispatchRow{.tag = kRequestAddressVerificationTag,
                     .states = {DispatchState::Reachability},
                     .handler = run_request_address_verification};
}

DispatchRow verify_address_row() {
  return DispatchRow{
      .tag = kVerifyAddressTag, .states = {DispatchState::Reachability}, .handler = run_verify_address};
}

// take_secret_text turns the password into SecretBytes before it enters the request, and
// run_register clears those bytes after use.
Result<nlohmann::ordered_json> sync_register(std::string email, std::string master_password, std::string device_name,
                                             std::string invitation, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRegisterTag,
                                    std::make_unique<RegisterArguments>(std::move(email),
                                                                        take_secret_text(master_password),
                                                                        std::move(device_name), std::move(invitation)));
}

Result<nlohmann::ordered_json> sync_request_address_verification(std::string email, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRequestAddressVerificationTag,
                                    std::make_unique<AddressArguments>(std::move(email)));
}

Result<nlohmann::ordered_json> sync_verify_address(std::string email, std::string token, std::string master_password,
                                                   SyncScheduler& scheduler) {
  return send_sync_request_and_wait(
      scheduler, kVerifyAddressTag,
      std::make_unique<VerifyAddressArguments>(std::move(email), std::move(token), take_secret_text(master_password)));
}

// Argument names are listed in the order of the function's parameters. Most of these are plain
// strings, so two swapped names would still compile.
void register_sign_in_commands(CommandTable& table) {
  table.add("sync_register", CommandRun::Spawned, {"email", "masterPassword", "deviceName", "invitation", "scheduler"},
            &sync_register);
  table.add("sync_login", CommandRun::Spawned, {"email", "masterPassword", "deviceName", "scheduler"}, &sync_login);
  table.add("sync_request_address_verification", CommandRun::Spawned, {"email", "scheduler"},
            &sync_request_address_verification);
  table.add("sync_verify_address", CommandRun::Spawned, {"email", "token", "masterPassword", "scheduler"},
            &sync_verify_address);
}

}  // namespace tovel::sync
