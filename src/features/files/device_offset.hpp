#pragma once
// The device's offset from UTC in minutes (local time = UTC + offset), as the
// front end last reported it. Unknown until the first report and never kept
// on disk; stored as given, readers bound it themselves if they need to.

#include <cstdint>
#include <mutex>
#include <optional>

namespace tovel::files {

class DeviceOffset {
 public:
  std::optional<std::int32_t> current() const {
    std::lock_guard lock(mutex_);
    return minutes_;
  }
  void set(std::int32_t minutes) {
    std::lock_guard lock(mutex_);
    minutes_ = minutes;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::int32_t> minutes_;
};

}  // namespace tovel::files
