#pragma once
// The device list: this device first under its own name, the account's other devices as the relay
// lists them, the last good list kept in memory, and retiring another device of the account.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/scheduler/request.hpp"
#include "kernel/command/command.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Last heard 30 days ago or more.
inline constexpr std::uint64_t kStaleAfterSecs = 2'592'000;

enum class DeviceAgreement : std::uint8_t { InAgreement, Behind };

struct DeviceViewEntry {
  std::string actor;  // 16 lower-case hexadecimal digits
  std::string label;
  std::optional<std::uint64_t> last_seen_ms;
  bool this_device = false;
  std::optional<std::uint64_t> last_heard_s;
  std::optional<DeviceAgreement> agreement;
  bool stale = false;
};

struct DevicesView {
  std::vector<DeviceViewEntry> devices;
  std::string others_status = "unreachable";  // "ok", "unreachable", "unauthorized", "session-expired"
  std::optional<std::uint64_t> refreshed_at_ms;

  // Compact JSON, keys in a fixed order.
  std::string serialize() const;
  nlohmann::ordered_json to_json() const;
};

// The last successful list.
struct DeviceRoster {
  std::optional<std::uint64_t> this_last_seen_ms;
  std::vector<DeviceViewEntry> others;
  std::uint64_t refreshed_at_ms = 0;
  std::string others_status = "ok";
};

// The roster behind its own lock, for the life of the process. A std::mutex cannot be poisoned, so
// a holder that threw leaves the value in place for the next reader.
class DeviceRosterCache {
 public:
  void store(DeviceRoster roster);
  std::optional<DeviceRoster> cached() const;
  // Nothing cached, as at launch: the account or the relay the roster came from is gone.
  void forget();

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceRoster> roster_;
};

void store_device_roster(DeviceRosterCache& cache, DeviceRoster roster);
std::optional<DeviceRoster> cached_device_roster(const DeviceRosterCache& cache);

// What the heartbeat knows of another device's check-in: when it was heard and how its state
// compares with this device's. Until the heartbeat supplies one, nothing is known.
class DeviceAttestationJudge {
 public:
  virtual ~DeviceAttestationJudge() = default;
  virtual std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> judge(const DeviceEntry& entry) const = 0;
};
const DeviceAttestationJudge& no_attestation_judge();

struct DeviceViewEntries {
  std::optional<std::uint64_t> this_last_seen_ms;
  std::optional<std::string> this_relay_label;  // non-blank only
  std::vector<DeviceViewEntry> others;
};
DeviceViewEntries device_view_entries(std::uint64_t this_actor, const DevicesResponse& response,
                                      const DeviceAttestationJudge& judge, std::uint64_t now_s);

// 16 lower-case hexadecimal digits.
std::string device_actor_text(std::uint64_t actor);
// Hexadecimal digits with an optional leading "+", at most 64 bits; none otherwise.
std::optional<std::uint64_t> parse_device_actor(std::string_view text);
// `last_seen_s` in milliseconds, saturating.
std::uint64_t seconds_to_ms_saturating(std::uint64_t seconds);

// The stored label of the `account` row; none when the row or the value is absent.
Result<std::optional<std::string>> stored_device_label(AccountStore& store);
// The stored label, or "this device has no name. Sign in again" when absent, empty or blank.
Result<std::string> this_device_label(AccountStore& store);
// Whether a relay session is installed.
Result<bool> has_installed_session(AccountStore& store);

// A fresh list under the session retry, as a view; a failed list still answers, with this device
// alone. Only the device's own actor and label can fail it.
Result<DevicesView> handle_refresh_devices_request(SharedRelayClient& shared, AccountStore& store,
                                                   const DeviceAttestationJudge& judge, const Clock& clock);
// The view from the cached roster.
Result<DevicesView> list_cached_devices(AccountStore& store, const DeviceRosterCache& cache);
// Keeps a view whose other devices were listed.
void store_device_list(DeviceRosterCache& cache, const DevicesView& view, const Clock& clock);

// The retire request's argument: the actor text as the user passed it.
struct RetireDeviceArguments final : RequestArguments {
  explicit RetireDeviceArguments(std::string text) : actor(std::move(text)) {}
  std::string actor;
};

// The actor the text names, refused when it is not an actor id or is this device's own.
Result<std::uint64_t> retire_target(AccountStore& store, std::string_view actor_text);

// Retires another device of the account; this device and a locked account are refused before the
// relay is asked.
Result<void> retire_other_device(SharedRelayClient& shared, AccountStore& store, std::string_view actor_text,
                                 std::optional<sync_protocol::KeyView> wrapping_key, const Clock& clock,
                                 const RelayPacing& pacing = {});
Result<void> retire_device(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, std::uint64_t actor,
                           const RelayPacing& pacing = {});

}  // namespace tovel::sync

TOVEL_MANAGED_STATE(tovel::sync::DeviceRosterCache);
