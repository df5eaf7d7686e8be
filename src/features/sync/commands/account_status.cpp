/*
 * Answers three account commands from state the process already holds, without calling the relay.
 * The device list comes from the cached roster, the account info from the sync settings and the
 * stored device label, and the network report goes into the shared reachability. A failed lookup
 * or read is returned as the command's error, never as a partial answer.
 */
#include "features/sync/commands/account_status.hpp"

#include <memory>
#include <utility>

#include "features/sync/config/sync_config.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/dispatch.hpp"
#include "tovel_relay_defaults.hpp"

namespace tovel::sync {

std::string_view default_relay_url() { return TOVEL_DEFAULT_RELAY_URL; }

// The roster is kept beside the sync state for the life of the process; the sync state is what a
// start over or a relay change empties along with it.
Result<nlohmann::ordered_json> sync_list_devices(AccountStore& account, SyncState& /*state*/, AppHandle& app) {
  // Without a registered roster cache the command fails, so a missing cache is not mistaken for an
  // account with no devices.
  auto cache = app.states().get<DeviceRosterCache>();
  if (!cache) return std::unexpected(sync_state_not_initialised());
  auto view = list_cached_devices(account, *cache);
  if (!view) return std::unexpected(std::move(view.error()));
  return view->to_json();
}

Result<nlohmann::ordered_json> sync_account_info(AppState& config, AccountStore& account) {
  auto settings = sync_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto label = stored_device_label(account);
  if (!label) return std::unexpected(std::move(label.error()));
  // An unset value becomes JSON null, so all four keys are present in the reply, in the order they
  // are added below.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["email"] = text_or_null(settings->email);
  out["relay_url"] = text_or_null(settings->relay_url);
  out["default_relay_url"] = std::string(default_relay_url());
  out["device_name"] = text_or_null(*label);
  return out;
}

Result<nlohmann::ordered_json> sync_set_reachability(bool online, SharedReachability& reachability) {
  // The new state is worked out from the old one inside the update, so an online report passes
  // through `after_network_report` and does not simply overwrite what was there.
  reachability.update([online](Reachability old) { return after_network_report(old, online); });
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tovel::sync
