#pragma once
// The siblings' heartbeats compared with this device's claim for a vault: the suppression check and
// the four demand machines (registry digest, registry stream, totals, pages), the vault's integrity
// alarm they raise and clear, the acknowledgements the next heartbeat carries and the cached roster.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// Sibling heartbeats older than this (either way) are not compared.
inline constexpr std::uint64_t kSiblingFreshSecs = 86'400;
// The next heartbeat acknowledges at most this many siblings.
inline constexpr std::size_t kMaxAcks = 32;

enum class IntegrityCause : std::uint8_t { WithheldFrames = 0, RegistryDiverged = 1, PagesDiverged = 2, HeartbeatSuppressed = 3 };
std::string_view integrity_cause_name(IntegrityCause cause);

// A sibling's label when not blank after trimming, else its actor as 16 hexadecimal digits.
std::string device_display_name(const DeviceEntry& entry);

// What the classification of one vault compares against, read before the device list is walked.
struct ClassifyContext {
  std::string_view local_id;
  VaultId vault{};
  ActorId actor = 0;
  sync_protocol::KeyView attestation_key;
  VaultClaim own;
  std::vector<ClaimRecord> history;
  std::size_t local_failures = 0;  // pages in this device's own failure set
  bool complete_round = false;
  bool swept = false;
  std::uint64_t now_secs = 0;
};

// Steps after the list is fetched: departed siblings forgotten, each sibling's checks, the acks
// stored and the alarm raised, cleared or left.
Result<void> classify_listed(SyncState& state, const ClassifyContext& context, const DevicesResponse& listed);

struct ClassifyInputs {
  SharedRelayClient& relay;
  SyncDb& db;
  AccountStore& account;
  SyncState& state;
  DeviceRosterCache* roster = nullptr;  // none: the roster is not refreshed
  sync_protocol::KeyView attestation_key;
  std::string_view local_id;
  bool complete_round = false;
  bool swept = false;
  std::uint64_t now_secs = 0;
  const Clock& clock;
};

Result<void> classify_heartbeats(const ClassifyInputs& in);

}  // namespace tovel::sync
