#include "features/sync/commands/sign_out.hpp"

#include <memory>
#include <utility>

#include "features/sync/account/session.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/session_reset.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/scheduler/command_side.hpp"

namespace tovel::sync {

Result<void> handle_logout_request(AccountRelay& relay, AccountStore& store, UnlockedKeys& unlocked,
                                   SessionKeys& session_keys, SyncState& state, AppState& config) {
  auto settings = sync_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto ended = end_session_and_forget_keys(relay, store, unlocked, session_keys, settings->email, std::nullopt);
      !ended) {
    return ended;
  }
  SyncConfig without_account = *settings;
  without_account.email.reset();
  if (auto written = write_sync_config(config, without_account); !written) return written;
  return reset_sync_session_state(state);
}

namespace {

// The relay's side first; it never fails, and what it could not do is logged.
Result<void> end_relay_session(DispatchContext& c) {
  std::shared_ptr<Clock> hold;
  ClientAccountRelay relay(c.scheduler.relay_client());
  sign_out(relay, *c.account, command_clock(c.app, hold));
  return {};
}

SyncAnswer run_logout(DispatchContext& c) {
  ClientAccountRelay relay(c.scheduler.relay_client());
  if (auto out = handle_logout_request(relay, *c.account, *c.unlocked, *c.session_keys, *c.sync_state, *c.config);
      !out) {
    return std::unexpected(std::move(out.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

DispatchRow logout_row() {
  return DispatchRow{.tag = kLogoutTag,
                     .states = {DispatchState::AccountStore, DispatchState::UnlockedKeys, DispatchState::SessionKeys,
                                DispatchState::SyncState, DispatchState::AppState},
                     .prepare = end_relay_session,
                     .handler = run_logout};
}

Result<nlohmann::ordered_json> sync_logout(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kLogoutTag);
}

}  // namespace tovel::sync
