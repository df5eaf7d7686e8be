#pragma once
// The dispatch rows of the device list: the refresh (at most one relay list per five seconds,
// otherwise the cached roster) and the retire request.

#include <chrono>
#include <functional>
#include <memory>

#include "features/sync/devices/devices.hpp"
#include "features/sync/scheduler/dispatch.hpp"

namespace tovel::sync {

inline constexpr std::chrono::seconds kDeviceRefreshInterval{5};
inline constexpr std::uint8_t kRetireDeviceTag = 40;

// How the refresh judges each sibling's heartbeat (opened with the attestation key, compared with
// this device's claims), managed by the set-up once the heartbeat exists; without it, or when it
// answers none (no cached key), every device is listed unjudged.
struct DeviceJudgeSource {
  std::function<Result<std::unique_ptr<DeviceAttestationJudge>>(AppHandle& app, std::uint64_t now_secs)> make;
};

DispatchRow refresh_devices_row();
DispatchRow retire_device_row();

}  // namespace tovel::sync
