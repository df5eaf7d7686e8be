#pragma once
// The device roster's judgement of a sibling: its heartbeat opened with the attestation key, and
// per vault both devices sync whether the sibling holds frames this device lacks.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync {

// What this device claims of one vault.
struct OwnVaultKey {
  Hash registry_digest{};
  VersionVector coordinates;
  VersionVector totals;
};
using OwnKeySet = std::map<VaultId, OwnVaultKey>;

// The claims of `vault_claims` whose vault still has a synced id in the store, by vault id.
Result<OwnKeySet> build_own_key_set(SyncDb& db, SyncState& state);

// The entry's check-in (24-byte nonce, then the sealed heartbeat) opened under the key with the
// entry's actor bound in, and decoded; none when either fails.
std::optional<sync_protocol::Heartbeat> open_sibling_heartbeat(sync_protocol::KeyView key, const DeviceEntry& entry);

// "behind" when a vault both claim has the sibling's totals ahead of this device's, else
// "in-agreement"; none when no vault is claimed by both.
std::optional<DeviceAgreement> sibling_agreement(const OwnKeySet& own, const sync_protocol::Heartbeat& heartbeat);

// The judgement the device list asks of each other device.
class HeartbeatJudge final : public DeviceAttestationJudge {
 public:
  HeartbeatJudge(std::optional<sync_protocol::KeyView> key, const OwnKeySet& own) : key_(key), own_(&own) {}
  std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> judge(const DeviceEntry& entry) const override;

 private:
  std::optional<sync_protocol::KeyView> key_;
  const OwnKeySet* own_;
};

// This device's own last-seen time and label from its entry, and a view of every other device.
DeviceViewEntries join_vault_key_sets(ActorId actor, const DevicesResponse& listed,
                                      std::optional<sync_protocol::KeyView> key, const OwnKeySet& own,
                                      std::uint64_t now_secs);

// The roster the classification keeps: the join with the key, stored as refreshed now.
void refresh_device_roster(DeviceRosterCache& cache, ActorId actor, const DevicesResponse& listed,
                           sync_protocol::KeyView key, const OwnKeySet& own, std::uint64_t now_secs);

}  // namespace tovel::sync
