/*
 * Changes the master password: the command wraps both passwords in a scheduler request, run_change
 * unpacks them, and handle_change_master_password_request checks the preconditions before it hands
 * over to run_password_change. The local checks come first and the relay is asked about the old
 * password last. An open change recorded in the account store outweighs the relay's answer, so an
 * interrupted change can be taken up again.
 */
#include "features/sync/commands/password.hpp"

#include <memory>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/password_change/run.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {

Result<void> check_new_password(std::string_view password) {
  // The limits of every chosen password, in the words of a change.
  auto allowed = check_password_policy(password);
  if (allowed) return {};
  // The two limits use different units: the upper one counts bytes and the lower one characters,
  // so an "é" in UTF-8 is 2 towards the first and 1 towards the second. Any refusal other than too
  // long is worded as too short.
  if (allowed.error().is(AppError::Variant::PasswordTooLong)) {
    return std::unexpected(AppError::sync("new password must be at most " + std::to_string(kNewPasswordMaxBytes) + " bytes"));
  }
  return std::unexpected(
      AppError::sync("new password must be at least " + std::to_string(kNewPasswordMinChars) + " characters"));
}

Result<bool> has_pending_transition(AccountStore& store) {
  // Declared before the statement, so the statement is destroyed first and the store's lock is
  // released after it.
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto stmt = (*held)->prepare("SELECT COUNT(*) FROM pending_transition");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // COUNT(*) yields one row even for an empty table, with the value 0; this branch only keeps
  // column_u64 from being read without a row.
  if (!*row) return false;
  auto count = stmt->column_u64(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count != 0;
}

Result<void> handle_change_master_password_request(std::string_view old_password, std::string_view new_password,
                                                   const ChangeMasterPasswordInput& in) {
  // Comes before any store or relay access, so a password outside the limits changes nothing and
  // costs no request.
  if (auto allowed = check_new_password(new_password); !allowed) return allowed;
  auto pending = has_pending_transition(in.store);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return std::unexpected(AppError::transition_pending());
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::unexpected(AppError::sync("no account is signed in"));
  // Looked up before the relay is asked, because it decides below whether a failed or refused
  // check ends the call.
  auto open = open_credential_change(in.store);
  if (!open) return std::unexpected(std::move(open.error()));

  // The result isn't tested at once: it can hold an error, and that is fatal only when no change
  // is open.
  auto check = check_password_on_relay(in.shared, *settings->email, old_password, in.fresh_agent, in.pacing);
  // An accepted old password with no open change keeps both values, a change from version 1 to
  // version 1.
  std::uint8_t from_kdf = 1;
  std::uint8_t to_kdf = 1;
  if (*open) {
    // A change begun here and left open is finished with its own versions.
    from_kdf = (*open)->from_kdf;
    to_kdf = (*open)->to_kdf;
  } else if (!check) {
    return std::unexpected(std::move(check.error()));
  } else if (*check == PasswordCheck::Refused) {
    // The relay refused the old password under the check made above, so the starting version comes
    // from the store instead; the target stays 1. The refusal itself doesn't end the call, it is
    // passed on as `refused`.
    auto stored = kdf_version(in.store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    from_kdf = known_kdf_version(*stored);
  }
  // `check` is tested before it is read, since with an open change it may hold an error. A failed
  // check therefore counts as not refused.
  const bool refused = check && *check == PasswordCheck::Refused;
  return run_password_change(PasswordChange{in.shared, in.sync, in.session_keys, in.store, in.config, old_password,
                                            new_password, from_kdf, to_kdf, false, refused, in.random, in.clock,
                                            in.pacing, {}});
}

namespace {

SyncAnswer run_change(DispatchContext& c) {
  auto* arguments = dynamic_cast<ChangeMasterPasswordArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the password change request carries no passwords"));
  std::shared_ptr<Clock> hold;
  SharedRelayClient& shared = c.scheduler.relay_client();
  // The handler gets the texts of the request's own arguments, so these must stay filled until it
  // returns.
  auto out = handle_change_master_password_request(
      arguments->old_password.text(), arguments->new_password.text(),
      ChangeMasterPasswordInput{shared, *c.sync_db, *c.session_keys, *c.account, *c.config,
                                sync_protocol::os_random_bytes(), command_clock(c.app, hold), fresh_agent_like(shared),
                                {}});
  // Cleared before the result is examined, so a failed change drops the passwords as well as a
  // successful one.
  arguments->old_password.clear();
  arguments->new_password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

DispatchRow change_master_password_row() {
  // run_change dereferences the account, keys, database and configuration pointers unchecked, so
  // their states must stay in this list.
  return DispatchRow{.tag = kChangeMasterPasswordTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::SyncDb,
                                DispatchState::AppState, DispatchState::Reachability},
                     .offline_guard = true,
                     .handler = run_change};
}

Result<nlohmann::ordered_json> sync_change_master_password(std::string old_password, std::string new_password,
                                                           SyncScheduler& scheduler) {
  // The argument type must be the one run_change casts to, or the request is answered with an
  // error.
  auto arguments = std::make_unique<ChangeMasterPasswordArguments>(take_secret_text(old_password),
                                                                   take_secret_text(new_password));
  return send_sync_request_and_wait(scheduler, kChangeMasterPasswordTag, std::move(arguments));
}

}  // namespace tovel::sync
