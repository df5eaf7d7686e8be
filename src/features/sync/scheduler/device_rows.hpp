#pragma once
// The dispatch rows of the device list: the refresh (at most one relay list per five seconds,
// otherwise the cached roster) and the retire request.

#include <chrono>

#include "features/sync/scheduler/dispatch.hpp"

namespace tovel::sync {

inline constexpr std::chrono::seconds kDeviceRefreshInterval{5};
inline constexpr std::uint8_t kRetireDeviceTag = 40;

DispatchRow refresh_devices_row();
DispatchRow retire_device_row();

}  // namespace tovel::sync
