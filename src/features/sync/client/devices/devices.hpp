#pragma once
// The account's device roster on the relay: enrolling this device (`register_device`) and storing
// its sealed check-in in its slot (`put_device_attestation`). Both carry the account-write
// capability, whose header text is wiped on every path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

inline constexpr std::size_t kAttestationSlotBytes = 32'768;

// On a client the caller holds. 409 (already enrolled) counts as success.
Result<void> register_device(RelayClient& client, std::uint64_t actor_id, std::string_view label,
                             CapabilityText& account_write, const RelayPacing& pacing = {});
Result<void> register_device(RelayClient& client, std::uint64_t actor_id, std::string_view label,
                             sync_protocol::KeyView account_write, const RelayPacing& pacing = {});

// Takes the relay client lock itself; the relay's `put_seq`.
Result<std::uint64_t> put_device_attestation(SharedRelayClient& shared, std::span<const std::uint8_t> attestation,
                                             CapabilityText& account_write, const RelayPacing& pacing = {});
Result<std::uint64_t> put_device_attestation(SharedRelayClient& shared, std::span<const std::uint8_t> attestation,
                                             sync_protocol::KeyView account_write, const RelayPacing& pacing = {});
// The same under the session retry.
Result<std::uint64_t> put_device_attestation_with_session(SharedRelayClient& shared, AccountStore& store,
                                                          std::span<const std::uint8_t> attestation,
                                                          sync_protocol::KeyView account_write,
                                                          const Clock& clock = system_clock(),
                                                          const RelayPacing& pacing = {});

inline constexpr std::size_t kDeviceListBodyCap = 5'242'880;

// One device as the relay lists it.
struct DeviceEntry {
  std::uint64_t actor = 0;
  std::string label;
  std::uint64_t created_s = 0;
  std::uint64_t last_seen_s = 0;
  std::optional<std::vector<std::uint8_t>> attest;
};

// The reply of GET /devices.
struct DevicesResponse {
  std::vector<DeviceEntry> devices;
  std::uint64_t read_seq = 0;
};

// The account's devices, on a client the caller holds.
Result<DevicesResponse> list_devices(RelayClient& client, const RelayPacing& pacing = {});
// Retires another device of the account; the capability text is wiped on every path.
Result<void> retire_device(RelayClient& client, std::uint64_t actor_id, CapabilityText& account_write,
                           const RelayPacing& pacing = {});

// The reply of the device list, strict: a repeated key or a missing one refuses the body.
std::expected<DevicesResponse, AppError> read_devices_response(std::string_view body);

// The reply of a check-in write.
std::expected<std::uint64_t, AppError> read_put_attest_response(std::string_view body);

}  // namespace tovel::sync
