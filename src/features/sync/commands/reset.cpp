/*
 * Carries out the four steps around a forgotten password: asking for a code, setting a new
 * password with it, undoing a reset with the previous password, and cancelling one with a code.
 * Each command travels as a tagged request through the scheduler to a run function and on to its
 * handler, and answers JSON null on success. Asking and cancelling involve the relay alone, while
 * completing ends in a full sign-in on this device and undoing may also change the local account
 * record.
 */
#include "features/sync/commands/reset.hpp"

#include <memory>
#include <utility>

#include "components/sync_protocol/secret.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {
namespace {

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// The relay's 401 to a reset call becomes the call's own refusal.
Result<void> refusal_for_401(Result<void> result, AppError refusal) {
  // The proof in these calls is a code or a password hash, not a session, so the general
  // unauthorized error would wrongly read as a lost session. Success and other errors pass through
  // unchanged.
  if (!result && error_is_session_unauthorized(result.error())) return fail<void>(std::move(refusal));
  return result;
}

}  // namespace

// The callback uses the address that call_for_mailed_address hands it, so the typed text itself is
// not sent from here.
Result<void> handle_reset_request_request(std::string_view typed_email, SharedRelayClient& shared,
                                          Reachability reachability, const RelayPacing& pacing) {
  return call_for_mailed_address(typed_email, reachability, shared, [&](RelayClient& client, std::string_view email) {
    return reset_request(client, email, pacing);
  });
}

// The code, the password policy and the device name are all checked before the relay is called. A
// bad device name found only afterwards would leave the password changed but the device not signed
// in.
Result<void> handle_reset_complete_request(std::string_view typed_email, std::string_view token,
                                           std::string_view new_password, std::string_view device_name,
                                           const SignInContext& in) {
  auto email = require_typed_email(typed_email, in.reachability.load());
  if (!email) return fail<void>(std::move(email.error()));
  const std::string_view code = unicode::trim_white_space(token);
  if (code.empty()) return fail<void>(AppError::sync("a reset code is required"));
  if (auto allowed = check_password_policy(new_password); !allowed) return allowed;
  auto name = validate_device_name(device_name);
  if (!name) return fail<void>(std::move(name.error()));
  // One origin value serves the derivation, the proof call and the sign-in, so the three agree
  // even if the shared client's address changes in between.
  auto origin = current_relay_origin(in.shared);
  if (!origin) return fail<void>(std::move(origin.error()));
  auto credential = derive_relay_credential(*email, new_password, *origin);
  if (!credential) return fail<void>(std::move(credential.error()));
  // Lives until the function returns, because complete_sign_in at the end still reads the
  // credential.
  CredentialWipe wipe{*credential};
  // The callback is handed the client, the hash and the verifier, so this handler takes no client
  // lock of its own, unlike the undo and the cancel below.
  auto reset = map_reset_code_refusal(call_with_credential_proof(
      in.shared, *credential, *origin, [&](RelayClient& client, std::string_view hash, AccountVerifier verifier) {
        return reset_complete(client, *email, code, hash, verifier, in.pacing);
      }));
  if (!reset) return fail<void>(std::move(reset.error()));
  // The relay's answer to the reset feeds the sign-in directly, so no second login with the new
  // password is made.
  return complete_sign_in(*email, *credential, *name, SignInMode::SignIn, *reset, *origin, in);
}

// The relay goes first and the local record follows only on its success, so a refused undo leaves
// this device as it was. Success may also mean that nothing local had to change.
Result<void> handle_reset_undo_request(std::string_view typed_email, std::string_view previous_password,
                                       AccountStore& store, AppState& config, SharedRelayClient& shared,
                                       Reachability reachability, const RelayPacing& pacing) {
  auto email = require_typed_email(typed_email, reachability);
  if (!email) return fail<void>(std::move(email.error()));
  {
    // No password rule: the previous password is sent exactly as typed.
    auto credential = credential_for_relay(shared, *email, previous_password);
    if (!credential) return fail<void>(std::move(credential.error()));
    // The inner block ends before the settings and the store are touched, so by then the
    // credential is wiped and the client lock released.
    CredentialWipe wipe{*credential};
    auto client = lock_relay_client(shared);
    if (!client) return fail<void>(std::move(client.error()));
    const AuthHashText hash(credential->auth_hash.view());
    // The relay's 401 here means that the previous password did not prove the undo, and it becomes
    // the undo's own refusal.
    if (auto undone = refusal_for_401(reset_undo(**client, *email, hash.text(), pacing), AppError::reset_undo_refused());
        !undone) {
      return undone;
    }
  }
  auto settings = sync_config(config);
  if (!settings) return fail<void>(std::move(settings.error()));
  // With no account signed in, or a different one, the local record does not belong to the address
  // just undone. The relay's part is finished, so this counts as success.
  if (!settings->email || *settings->email != *email) return {};
  // Called for the account row it creates, which the next write relies on; the id itself is not
  // used.
  if (auto actor = store.device_actor_id(); !actor) return fail<void>(std::move(actor.error()));
  // Records the literal 1, not the kAccountKdfVersion that a relay move records.
  return set_kdf_version(store, 1);
}

// Takes no address: the code alone tells the relay which reset is meant. The offline check is
// therefore made here and not by the shared address helper.
Result<void> handle_reset_cancel_request(std::string_view token, SharedRelayClient& shared,
                                         Reachability reachability, const RelayPacing& pacing) {
  if (reachability == Reachability::Offline) return fail<void>(AppError::offline());
  const std::string_view code = unicode::trim_white_space(token);
  // Checked after trimming, so a code made only of white space is refused without locking the
  // client.
  if (code.empty()) return fail<void>(AppError::sync("a cancel code is required"));
  auto client = lock_relay_client(shared);
  if (!client) return fail<void>(std::move(client.error()));
  return refusal_for_401(reset_cancel(**client, code, pacing), AppError::reset_cancel_refused());
}

namespace {

// Null covers both absent arguments and arguments of another type, so each caller must test it
// before use.
template <class A>
A* arguments_of(DispatchContext& c) {
  return dynamic_cast<A*>(c.request.arguments.get());
}

// Common ending of the four run functions: an error passes through, and success has no value to
// report.
SyncAnswer null_or_error(Result<void> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return nlohmann::ordered_json(nullptr);
}

SyncAnswer run_reset_request(DispatchContext& c) {
  auto* a = arguments_of<ResetRequestArguments>(c);
  if (!a) return std::unexpected(AppError::sync("the reset request carries no address"));
  return null_or_error(handle_reset_request_request(a->email, c.scheduler.relay_client(), c.reachability->load()));
}

SyncAnswer run_reset_complete(DispatchContext& c) {
  auto* a = arguments_of<ResetCompleteArguments>(c);
  if (!a) return std::unexpected(AppError::sync("the reset completion carries no password"));
  std::shared_ptr<Clock> hold;
  auto out = handle_reset_complete_request(a->email, a->token, a->new_password.text(), a->device_name,
                                           sign_in_context(c, command_clock(c.app, hold)));
  // Runs before the outcome is converted, so a failed reset clears the password as well.
  a->new_password.clear();
  return null_or_error(std::move(out));
}

SyncAnswer run_reset_undo(DispatchContext& c) {
  auto* a = arguments_of<ResetUndoArguments>(c);
  if (!a) return std::unexpected(AppError::sync("the reset undo carries no password"));
  // The store and the config are dereferenced without a test, relying on reset_undo_row to name
  // their states.
  auto out = handle_reset_undo_request(a->email, a->previous_password.text(), *c.account, *c.config,
                                       c.scheduler.relay_client(), c.reachability->load());
  a->previous_password.clear();
  return null_or_error(std::move(out));
}

SyncAnswer run_reset_cancel(DispatchContext& c) {
  auto* a = arguments_of<ResetCancelArguments>(c);
  if (!a) return std::unexpected(AppError::sync("the reset cancel carries no code"));
  return null_or_error(handle_reset_cancel_request(a->token, c.scheduler.relay_client(), c.reachability->load()));
}

// Needs no look at the answer, unlike the hook after registration: a completed reset succeeds only
// once the sign-in has succeeded too.
void after_reset_complete(DispatchContext& c, const nlohmann::ordered_json&) {
  queue_kit_cover_sweep(c.app, c.scheduler);
}

}  // namespace

DispatchRow reset_request_row() {
  return DispatchRow{.tag = kResetRequestTag, .states = {DispatchState::Reachability}, .handler = run_reset_request};
}

// Names the same states as registration, since this handler also ends in a sign-in that works
// through sign_in_context.
DispatchRow reset_complete_row() {
  return DispatchRow{.tag = kResetCompleteTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::SyncDb,
                                DispatchState::SyncState, DispatchState::AppState, DispatchState::Reachability},
                     .handler = run_reset_complete,
                     .after_success = after_reset_complete};
}

// Asks for the account store and the app state on top of reachability, for the local step that
// follows the relay's undo.
DispatchRow reset_undo_row() {
  return DispatchRow{.tag = kResetUndoTag,
                     .states = {DispatchState::AccountStore, DispatchState::AppState, DispatchState::Reachability},
                     .handler = run_reset_undo};
}

DispatchRow reset_cancel_row() {
  return DispatchRow{.tag = kResetCancelTag, .states = {DispatchState::Reachability}, .handler = run_reset_cancel};
}

Result<nlohmann::ordered_json> sync_reset_request(std::string email, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kResetRequestTag,
                                    std::make_unique<ResetRequestArguments>(std::move(email)));
}

// Only the password becomes SecretBytes; the address, the code and the device name travel as
// ordinary strings.
Result<nlohmann::ordered_json> sync_reset_complete(std::string email, std::string token, std::string new_password,
                                                   std::string device_name, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(
      scheduler, kResetCompleteTag,
      std::make_unique<ResetCompleteArguments>(std::move(email), std::move(token), take_secret_text(new_password),
                                               std::move(device_name)));
}

Result<nlohmann::ordered_json> sync_reset_undo(std::string email, std::string previous_password,
                                               SyncScheduler& scheduler) {
  return send_sync_request_and_wait(
      scheduler, kResetUndoTag,
      std::make_unique<ResetUndoArguments>(std::move(email), take_secret_text(previous_password)));
}

Result<nlohmann::ordered_json> sync_reset_cancel(std::string token, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kResetCancelTag,
                                    std::make_unique<ResetCancelArguments>(std::move(token)));
}

// The names follow the order of each function's parameters, with the scheduler last. A parameter
// added to a command needs its name at the same position here.
void register_reset_commands(CommandTable& table) {
  table.add("sync_reset_request", CommandRun::Spawned, {"email", "scheduler"}, &sync_reset_request);
  table.add("sync_reset_complete", CommandRun::Spawned, {"email", "token", "newPassword", "deviceName", "scheduler"},
            &sync_reset_complete);
  table.add("sync_reset_undo", CommandRun::Spawned, {"email", "previousPassword", "scheduler"}, &sync_reset_undo);
  table.add("sync_reset_cancel", CommandRun::Spawned, {"token", "scheduler"}, &sync_reset_cancel);
}

}  // namespace tovel::sync
