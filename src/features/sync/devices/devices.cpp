/*
 * Builds the device list from either of two sources and retires other devices. A refresh asks the
 * relay and yields a DevicesView; store_device_list can keep that view as a roster, from which
 * list_cached_devices later rebuilds a view without the relay. Both paths first need this device's
 * actor and label from the AccountStore, and fail without them. Retiring takes a separate path:
 * the target is checked and the wrapping key required before the relay session is used, and the
 * write capability is derived only once the client is locked.
 */
#include "features/sync/devices/devices.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "features/sync/account/session.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/relay/relay_fault.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {
namespace {

using Json = nlohmann::ordered_json;

// An empty text counts as blank, because all_of holds over an empty range. The lambda takes
// unsigned char since isspace is undefined for negative values, which non-ASCII bytes become where
// char is signed.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// An absent number becomes null instead of a missing key, so the set of keys does not depend on
// what is known.
Json optional_number(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

std::string_view agreement_name(DeviceAgreement agreement) {
  return agreement == DeviceAgreement::InAgreement ? "in-agreement" : "behind";
}

class NoAttestationJudge final : public DeviceAttestationJudge {
 public:
  // With no heard time, device_view_entries leaves stale false, and both values reach the JSON as
  // null.
  std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> judge(const DeviceEntry&) const override {
    return {std::nullopt, std::nullopt};
  }
};

DeviceViewEntry this_device_entry(std::uint64_t actor, std::string label, std::optional<std::uint64_t> last_seen_ms) {
  return DeviceViewEntry{.actor = device_actor_text(actor), .label = std::move(label), .last_seen_ms = last_seen_ms,
                         .this_device = true};
}

// This device alone, with the status the failure or the missing roster calls for.
DevicesView this_device_alone(DeviceViewEntry self, std::string status) {
  DevicesView view;
  view.devices.push_back(std::move(self));
  view.others_status = std::move(status);
  return view;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order that
// serialize() prints.
Json DevicesView::to_json() const {
  Json list = Json::array();
  for (const auto& d : devices) {
    Json entry = Json::object();
    entry["actor"] = d.actor;
    entry["label"] = d.label;
    entry["last_seen_ms"] = optional_number(d.last_seen_ms);
    entry["this_device"] = d.this_device;
    entry["last_heard_s"] = optional_number(d.last_heard_s);
    entry["agreement"] = d.agreement ? Json(std::string(agreement_name(*d.agreement))) : Json(nullptr);
    entry["stale"] = d.stale;
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["devices"] = std::move(list);
  out["others_status"] = others_status;
  out["refreshed_at_ms"] = optional_number(refreshed_at_ms);
  return out;
}

std::string DevicesView::serialize() const { return to_json().dump(); }

void DeviceRosterCache::store(DeviceRoster roster) {
  std::lock_guard lock(mutex_);
  roster_ = std::move(roster);
}

// Returns a copy made under the lock. A caller may therefore read it, or move entries out of it as
// list_cached_devices does, while another thread stores a new roster.
std::optional<DeviceRoster> DeviceRosterCache::cached() const {
  std::lock_guard lock(mutex_);
  return roster_;
}

void DeviceRosterCache::forget() {
  std::lock_guard lock(mutex_);
  roster_.reset();
}

void store_device_roster(DeviceRosterCache& cache, DeviceRoster roster) { cache.store(std::move(roster)); }
std::optional<DeviceRoster> cached_device_roster(const DeviceRosterCache& cache) { return cache.cached(); }

// The static is built once, even under concurrent first calls, and lives until the process exits,
// so the returned reference does not dangle while the program runs.
const DeviceAttestationJudge& no_attestation_judge() {
  static const NoAttestationJudge judge;
  return judge;
}

// The same text as the other 64-bit identities the stores keep in hexadecimal.
std::string device_actor_text(std::uint64_t actor) { return witness_hex(actor); }

std::optional<std::uint64_t> parse_device_actor(std::string_view text) { return parse_witness_hex(text); }

// The division tests for overflow before multiplying. The largest exact input is
// 18446744073709551, giving 18446744073709551000; one second more returns the 64-bit maximum
// instead of wrapping to a small time.
std::uint64_t seconds_to_ms_saturating(std::uint64_t seconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// Separates this device's own row from the rest: it supplies only a last-seen time and perhaps a
// label, and never enters others. If the response repeated the own actor, the later row's time
// would win, while a blank label would not displace an earlier name. The others keep the order of
// the response.
DeviceViewEntries device_view_entries(std::uint64_t this_actor, const DevicesResponse& response,
                                      const DeviceAttestationJudge& judge, std::uint64_t now_s) {
  DeviceViewEntries out;
  for (const auto& device : response.devices) {
    if (device.actor == this_actor) {
      out.this_last_seen_ms = seconds_to_ms_saturating(device.last_seen_s);
      if (!blank(device.label)) out.this_relay_label = device.label;
      continue;
    }
    auto [heard, agreement] = judge.judge(device);
    // The now_s >= *heard test must come before the subtraction: a heard time ahead of the local
    // clock would wrap the unsigned difference and look very old. Heard at 1000000, a device is
    // stale from 3592000 on, but not at 3591999.
    const bool stale = heard && now_s >= *heard && now_s - *heard >= kStaleAfterSecs;
    out.others.push_back(DeviceViewEntry{.actor = device_actor_text(device.actor),
                                         .label = device.label,
                                         .last_seen_ms = seconds_to_ms_saturating(device.last_seen_s),
                                         .this_device = false,
                                         .last_heard_s = heard,
                                         .agreement = agreement,
                                         .stale = stale});
  }
  return out;
}

// A missing row and a NULL label both give an empty optional inside a successful result; lock,
// prepare and step failures stay errors, so callers can tell "no name" from "could not read".
Result<std::optional<std::string>> stored_device_label(AccountStore& store) {
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto stmt = (*held)->prepare("SELECT device_label FROM account WHERE id = 0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || stmt->column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Result<std::string> this_device_label(AccountStore& store) {
  auto label = stored_device_label(store);
  if (!label) return std::unexpected(std::move(label.error()));
  if (!*label || blank(**label)) return std::unexpected(AppError::sync("this device has no name. Sign in again"));
  return std::move(**label);
}

Result<bool> has_installed_session(AccountStore& store) {
  auto session = read_installed_session(store);
  if (!session) return std::unexpected(std::move(session.error()));
  return session->session_origin.has_value();
}

// Actor and label are read before the relay is asked because every view returned needs them, the
// fallback included. After that point a failed listing becomes a status in the view, not an error.
Result<DevicesView> handle_refresh_devices_request(SharedRelayClient& shared, AccountStore& store,
                                                   const DeviceAttestationJudge& judge, const Clock& clock) {
  auto actor = store.device_actor_id();
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto label = this_device_label(store);
  if (!label) return std::unexpected(std::move(label.error()));
  auto listed = with_locked_session<DevicesResponse>(shared, store, clock,
                                                     [](RelayClient& client) { return list_devices(client); });
  if (!listed) {
    const AppError& error = listed.error();
    if (auto suspension = suspension_in_error(error)) store.record_suspension(std::move(*suspension));
    std::string status = "unreachable";
    // Expiry is tested first and wins over an unauthorized answer. The unauthorized branch also
    // clears the suspension, even one recorded just above; the expired and unreachable outcomes
    // leave it in place.
    if (store.session_expired()) {
      status = "session-expired";
    } else if (error_is_session_unauthorized(error)) {
      status = "unauthorized";
      store.clear_suspension();
    }
    return this_device_alone(this_device_entry(*actor, std::move(*label), std::nullopt), std::move(status));
  }
  store.clear_suspension();
  auto entries = device_view_entries(*actor, *listed, judge, unix_now_secs(clock));
  DevicesView view;
  // The relay's name for this device is preferred when it is not blank; the stored label is the
  // fallback.
  view.devices.push_back(this_device_entry(*actor, entries.this_relay_label.value_or(std::move(*label)),
                                           entries.this_last_seen_ms));
  for (auto& other : entries.others) view.devices.push_back(std::move(other));
  view.others_status = "ok";
  view.refreshed_at_ms = unix_now_secs(clock) * 1000;
  return view;
}

// The roster holds no label for this device, so the name comes from the account store each time,
// even when the last refresh showed the relay's name.
Result<DevicesView> list_cached_devices(AccountStore& store, const DeviceRosterCache& cache) {
  auto actor = store.device_actor_id();
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto label = this_device_label(store);
  if (!label) return std::unexpected(std::move(label.error()));
  auto roster = cached_device_roster(cache);
  // The session state is consulted only when no roster is cached; with a roster, the status is
  // "ok" and the refresh time shows how old the list is.
  if (!roster) {
    return this_device_alone(this_device_entry(*actor, std::move(*label), std::nullopt),
                             store.session_expired() ? "session-expired" : "unreachable");
  }
  DevicesView view;
  view.devices.push_back(this_device_entry(*actor, std::move(*label), roster->this_last_seen_ms));
  for (auto& other : roster->others) view.devices.push_back(std::move(other));
  view.others_status = "ok";
  view.refreshed_at_ms = roster->refreshed_at_ms;
  return view;
}

// A view with any other status is ignored, so a failed refresh leaves the previous roster in
// place. Own actor and label are dropped here; of this device only the last-seen time is kept.
void store_device_list(DeviceRosterCache& cache, const DevicesView& view, const Clock& clock) {
  if (view.others_status != "ok") return;
  DeviceRoster roster;
  for (const auto& entry : view.devices) {
    if (entry.this_device) roster.this_last_seen_ms = entry.last_seen_ms;
    else roster.others.push_back(entry);
  }
  roster.refreshed_at_ms = view.refreshed_at_ms.value_or(unix_now_secs(clock) * 1000);
  store_device_roster(cache, std::move(roster));
}

// The guard is held to the end of the function, so the base_url that the capability is derived for
// and the client that sends the request stay the same.
Result<void> retire_device(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, std::uint64_t actor,
                           const RelayPacing& pacing) {
  auto guard = lock_relay_client(shared);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto capability = account_write_for_relay((*guard)->base_url, wrapping_key);
  if (!capability) return std::unexpected(std::move(capability.error()));
  // The key wipes itself at the end of the call; the text is wiped by the relay operation.
  CapabilityText text(capability->view());
  // Passing the locked RelayClient selects a different overload of retire_device, so this is not
  // recursion.
  return retire_device(**guard, actor, text, pacing);
}

Result<std::uint64_t> retire_target(AccountStore& store, std::string_view actor_text) {
  const auto actor = parse_device_actor(actor_text);
  if (!actor) return std::unexpected(AppError::sync("invalid device actor id: " + std::string(actor_text)));
  auto own = store.device_actor_id();
  if (!own) return std::unexpected(std::move(own.error()));
  // Parsed numbers are compared, not texts, so this device's own id is also recognised when
  // written with a leading "+".
  if (*actor == *own) {
    return std::unexpected(AppError::sync("this is the current device. Use Sign out to remove it, not Retire"));
  }
  return *actor;
}

// The order of checks decides which error is seen: a bad or own actor id is reported even when the
// account is locked, and a missing key is reported before any session work.
Result<void> retire_other_device(SharedRelayClient& shared, AccountStore& store, std::string_view actor_text,
                                 std::optional<sync_protocol::KeyView> wrapping_key, const Clock& clock,
                                 const RelayPacing& pacing) {
  auto actor = retire_target(store, actor_text);
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (!wrapping_key) return std::unexpected(AppError::account_write_needs_unlock());
  // The lock on the client is taken inside the callback, by retire_device, on each run; this
  // function holds none when it calls with_relay_session.
  return with_relay_session<void>(shared, store, clock,
                                  [&]() -> Result<void> { return retire_device(shared, *wrapping_key, *actor, pacing); }, pacing);
}

}  // namespace tovel::sync
