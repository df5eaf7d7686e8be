#pragma once
// The relay's clock: real time, a fixed instant, or real time moved by an offset, as the test
// sets it through the control API.

#include <cstdint>
#include <mutex>

namespace tovel::test_relay {

class RelayClock {
 public:
  // Unix seconds.
  std::int64_t now() const;
  void set_fixed(std::int64_t unix_secs);
  void set_offset(std::int64_t secs);
  void set_real() { set_offset(0); }

 private:
  mutable std::mutex mutex_;
  bool fixed_ = false;
  std::int64_t value_ = 0;  // the fixed instant, or the offset
};

}  // namespace tovel::test_relay
