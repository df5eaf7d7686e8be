/*
 * Deletes the signed-in sync account at the relay and then clears it from this device. The command
 * moves the password into a secret buffer and queues a request; the handler on the sync thread
 * derives a credential from e-mail, password and relay origin and makes the deletion call. Local
 * rows are purged only after that call succeeds, and the sign-out and the roster reset follow in
 * that order.
 */
#include "features/sync/commands/delete_account.hpp"

#include <memory>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/sign_out.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {

Result<void> handle_delete_account_request(std::string_view master_password, const DeleteAccountInput& in) {
  if (in.reachability.load() == Reachability::Offline) return std::unexpected(AppError::offline());
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::unexpected(AppError::sync("no account is signed in"));
  // Borrowed from the local settings, which live to the end of the function, so the purge can
  // still name the account after the relay call.
  const std::string& email = *settings->email;
  auto origin = current_relay_origin(in.shared);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto credential = derive_relay_credential(email, master_password, *origin);
  if (!credential) return std::unexpected(std::move(credential.error()));
  auto deleted = [&] {
    // The hash text lives only inside this lambda, so it is gone before the credential is
    // zeroized, whether the call succeeded or failed.
    const AuthHashText auth_hash(credential->auth_hash);
    return delete_account_with_session(in.shared, in.store, auth_hash.text(), in.clock, in.pacing);
  }();
  zeroize_credential(*credential);
  settle_session_after_call(in.store, deleted);
  if (!deleted) {
    // An unauthorized answer here means the password's proof was refused, so it is reported as a
    // wrong password; other errors pass through unchanged.
    if (error_is_session_unauthorized(deleted.error())) return std::unexpected(AppError::master_password_rejected());
    return deleted;
  }
  // The relay account is gone from here on; what remains is this device's side.
  if (auto r = purge_account(in.store, email); !r) return r;
  ClientAccountRelay relay(in.shared, in.pacing);
  if (auto r = handle_logout_request(relay, in.store, in.unlocked, in.session_keys, in.state, in.config); !r) {
    return r;
  }
  if (in.roster) in.roster->forget();
  return {};
}

namespace {

SyncAnswer run_delete_account(DispatchContext& c) {
  auto* arguments = dynamic_cast<DeleteAccountArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the account deletion request carries no password"));
  // Declared before the call because the input holds a plain reference to the clock; the same goes
  // for the roster, whose raw pointer is null when no cache is registered.
  std::shared_ptr<Clock> hold;
  auto roster = c.app.states().get<DeviceRosterCache>();
  auto out = handle_delete_account_request(
      arguments->password.text(),
      DeleteAccountInput{.shared = c.scheduler.relay_client(),
                         .store = *c.account,
                         .unlocked = *c.unlocked,
                         .session_keys = *c.session_keys,
                         .state = *c.sync_state,
                         .config = *c.config,
                         .reachability = *c.reachability,
                         .roster = roster.get(),
                         .clock = command_clock(c.app, hold)});
  // Cleared before the result is looked at, so success and failure both drop the password.
  arguments->password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

DispatchRow delete_account_row() {
  return DispatchRow{.tag = kDeleteAccountTag,
                     .states = {DispatchState::AccountStore, DispatchState::UnlockedKeys, DispatchState::SessionKeys,
                                DispatchState::SyncState, DispatchState::AppState, DispatchState::Reachability},
                     .handler = run_delete_account};
}

Result<nlohmann::ordered_json> sync_delete_account(std::string master_password, SyncScheduler& scheduler) {
  auto arguments = std::make_unique<DeleteAccountArguments>(take_secret_text(master_password));
  return send_sync_request_and_wait(scheduler, kDeleteAccountTag, std::move(arguments));
}

}  // namespace tovel::sync
