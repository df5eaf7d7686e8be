/*
 * Changes the relay this device talks to, either on its own or together with moving the signed-in
 * account's credential to the new address. The move tries the new relay, has the current one
 * rebind the credential, records the result locally and then runs the plain change as its last
 * step. Both handlers work on one bundle of references built from the dispatch context, and they
 * go from checks that change nothing to steps that do, so the order decides what remains when one
 * fails.
 */
#include "features/sync/commands/relay_address.hpp"

#include <memory>
#include <utility>

#include "components/sync_protocol/secret.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/config/session_reset.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {
namespace {

// The address as it is stored: the argument without the white space around it.
std::string trimmed_address(std::string_view url) { return std::string(unicode::trim_white_space(url)); }

// A refused rebind in the words of a move.
AppError rebind_refusal(AppError failure) {
  // In a move, an unauthorized answer means that the password was not accepted, so it must not
  // surface as a lost session. Failures other than these three pass through unchanged.
  if (error_is_session_unauthorized(failure)) return AppError::relay_move_password_rejected();
  if (failure.is(AppError::Variant::KeyEpochChanging)) return AppError::relay_move_in_password_change();
  if (failure.is(AppError::Variant::ResetWindowActive)) return AppError::relay_move_in_reset_window();
  return failure;
}

}  // namespace

// Works on a client of its own, so the shared client keeps its address and token, and its lock
// stays free, while the new address is tried.
Result<void> probe_new_relay(std::string_view address, const std::function<RelayAgentParts()>& fresh_agent,
                             const RelayPacing& pacing) {
  RelayClient probe{std::string(address), fresh_agent()};
  const RelayOperation& op = relay_ops::probe_health;
  // Both lambdas capture op by reference. That holds because run_relay_operation is called within
  // this same scope.
  const RelayBuild build = [&op](const RelayClient& c, const std::optional<std::string>&) {
    return c.get(relay_url(c.base_url, "/health"), op.fresh_connection);
  };
  // The body is dropped: passing judge_relay_answer is the whole test, and true merely gives the
  // operation a value to return.
  const RelayJudge<bool> judge = [&op, &pacing](RelayClient& c, const RelayHttpAnswer& a) -> std::expected<bool, RelayFault> {
    auto body = judge_relay_answer(c, op, a, *pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    return true;
  };
  auto answered = run_relay_operation<bool>(probe, op, false, build, judge, pacing);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return {};
}

// Also the last step of a rebind, so each check here runs a second time for a move. An error after
// the address switch does not put the old address back.
Result<void> handle_set_relay_url_request(std::string_view url, const RelayAddressInput& in) {
  if (in.reachability.load() == Reachability::Offline) return std::unexpected(AppError::offline());
  const std::string address = trimmed_address(url);
  // The origin serves only as a validity check here; what gets stored is the trimmed address
  // itself.
  if (auto origin = relay_origin(address); !origin) return std::unexpected(std::move(origin.error()));
  {
    // One lock spans the end of the session, the new address and the dropped token, so no other
    // user of the shared client can send the old token to the new relay. If end_session fails,
    // base_url and the saved settings still name the old relay.
    auto client = lock_relay_client_or_fail(in.shared.lock());
    if (!client) return std::unexpected(std::move(client.error()));
    // The session belongs to the relay being left; the account store's lock is taken inside.
    if (auto r = end_session(in.store); !r) return r;
    (*client)->base_url = address;
    // The token was issued by the relay being left and would otherwise go out with requests to the
    // new one.
    forget_client_token(**client);
  }
  // The former value described the old relay and says nothing about the new one.
  in.reachability.update([](Reachability) { return Reachability::Unknown; });
  if (auto r = reset_sync_session_state(in.state); !r) return r;
  // The roster is optional; without one there is no cached device list to drop.
  if (in.roster) in.roster->forget();
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Edits a copy of the current settings, so the fields other than the address are written back as
  // they were.
  SyncConfig moved = *settings;
  moved.relay_url = address;
  return write_sync_config(in.config, moved);
}

// Needs a signed-in account, because the saved email names the credential to be moved.
Result<void> handle_rebind_relay_request(std::string_view new_url, std::string_view master_password,
                                         const RelayAddressInput& in) {
  if (in.reachability.load() == Reachability::Offline) return std::unexpected(AppError::offline());
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::unexpected(AppError::sync("no account is signed in"));
  const std::string address = trimmed_address(new_url);
  auto new_origin = relay_origin(address);
  if (!new_origin) return std::unexpected(std::move(new_origin.error()));
  // Comes before the current relay is asked for anything: a mistyped or dead address then fails
  // while the account is still bound as before.
  if (auto r = probe_new_relay(address, in.fresh_agent, in.pacing); !r) return r;
  auto current_origin = current_relay_origin(in.shared);
  if (!current_origin) return std::unexpected(std::move(current_origin.error()));

  // The request holds its own plain copy of the password, separate from the SecretBytes that
  // run_rebind_relay clears, and so needs its own wipe.
  RebindRequest request{.email = *settings->email,
                        .password = std::string(master_password),
                        .new_origin = *new_origin,
                        .shared = in.shared,
                        .store = in.store};
  auto moved = rebind_with_session(request, *current_origin, in.clock, in.pacing);
  // Runs before the result is examined, so a refused move wipes the copy too.
  sync_protocol::wipe(reinterpret_cast<std::uint8_t*>(request.password.data()), request.password.size());
  if (!moved) return std::unexpected(rebind_refusal(std::move(moved.error())));
  // Only the success of the move matters from here on, so the returned credential is erased at
  // once.
  zeroize_credential(*moved);

  // The relay now takes the credential of the new origin only.
  if (auto r = set_kdf_version(in.store, kAccountKdfVersion); !r) return r;
  // Written only after the relay has agreed, so a refused move leaves the recorded origin as it
  // was.
  if (auto r = set_bound_origin(in.store, *new_origin); !r) return r;
  // Read again and not taken from the copy above: relay calls lie in between, and writing the
  // older copy would undo settings saved meanwhile.
  auto current = sync_config(in.config);
  if (!current) return std::unexpected(std::move(current.error()));
  SyncConfig pointed = *current;
  pointed.relay_url = address;
  // Saved ahead of the final call because that call can still refuse. If reachability turns
  // Offline during the rebind, it returns the offline error, yet the saved address already names
  // the relay that now holds the credential.
  if (auto r = write_sync_config(in.config, pointed); !r) return r;
  return handle_set_relay_url_request(address, in);
}

namespace {

// The result carries a raw roster pointer and a clock reference, so their owners go into the
// caller's two shared pointers, which must outlive every use of the result. With no roster
// registered, the pointer is null.
RelayAddressInput address_input(DispatchContext& c, std::shared_ptr<Clock>& clock_hold,
                                std::shared_ptr<DeviceRosterCache>& roster_hold) {
  roster_hold = c.app.states().get<DeviceRosterCache>();
  SharedRelayClient& shared = c.scheduler.relay_client();
  return RelayAddressInput{.shared = shared,
                           .store = *c.account,
                           .state = *c.sync_state,
                           .config = *c.config,
                           .reachability = *c.reachability,
                           .roster = roster_hold.get(),
                           .clock = command_clock(c.app, clock_hold),
                           .fresh_agent = fresh_agent_like(shared)};
}

SyncAnswer run_set_relay_url(DispatchContext& c) {
  const auto* arguments = dynamic_cast<const SetRelayUrlArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the relay address request carries no address"));
  std::shared_ptr<Clock> clock_hold;
  std::shared_ptr<DeviceRosterCache> roster_hold;
  if (auto r = handle_set_relay_url_request(arguments->url, address_input(c, clock_hold, roster_hold)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

SyncAnswer run_rebind_relay(DispatchContext& c) {
  auto* arguments = dynamic_cast<RebindRelayArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the relay move request carries no address"));
  std::shared_ptr<Clock> clock_hold;
  std::shared_ptr<DeviceRosterCache> roster_hold;
  auto out = handle_rebind_relay_request(arguments->new_url, arguments->password.text(),
                                         address_input(c, clock_hold, roster_hold));
  // Cleared before the outcome is tested, so both outcomes pass through it.
  arguments->password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

// Shared by both rows since both run through address_input, which dereferences exactly these four
// context pointers. The vector is filled during start-up, so the rows must not be built from
// another file's static initialiser, where it could still be empty.
const std::vector<DispatchState> kAddressStates = {DispatchState::AccountStore, DispatchState::SyncState,
                                                   DispatchState::AppState, DispatchState::Reachability};

}  // namespace

DispatchRow set_relay_url_row() {
  return DispatchRow{.tag = kSetRelayUrlTag, .states = kAddressStates, .handler = run_set_relay_url};
}

DispatchRow rebind_relay_row() {
  return DispatchRow{.tag = kRebindRelayTag, .states = kAddressStates, .handler = run_rebind_relay};
}

Result<nlohmann::ordered_json> sync_set_relay_url(std::string url, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kSetRelayUrlTag, std::make_unique<SetRelayUrlArguments>(std::move(url)));
}

Result<nlohmann::ordered_json> sync_rebind_relay(std::string new_url, std::string master_password,
                                                 SyncScheduler& scheduler) {
  // The password enters the request as SecretBytes, the form that run_rebind_relay can clear.
  auto arguments = std::make_unique<RebindRelayArguments>(std::move(new_url), take_secret_text(master_password));
  return send_sync_request_and_wait(scheduler, kRebindRelayTag, std::move(arguments));
}

}  // namespace tovel::sync
