#pragma once
// The header text of a 32-byte capability (64 lower-case hexadecimal digits), held in a fixed
// buffer that is overwritten with zeros when the text goes, on every path.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "components/sync_protocol/secret.hpp"

namespace tovel::sync {

class CapabilityText {
 public:
  explicit CapabilityText(sync_protocol::KeyView key);
  ~CapabilityText() { wipe(); }
  CapabilityText(const CapabilityText&) = delete;
  CapabilityText& operator=(const CapabilityText&) = delete;

  std::string_view text() const { return {digits_.data(), digits_.size()}; }
  // A copy for one request's header; the request wipes its header values when it is dropped.
  std::string header_value() const { return std::string(text()); }
  void wipe();
  // The buffer itself, for the check that nothing of the capability is left.
  std::span<const char> memory() const { return digits_; }

 private:
  std::array<char, 64> digits_{};
};

}  // namespace tovel::sync
