// Request bodies in their one exact form: compact JSON, members in the order the caller writes
// them, byte strings and fixed-size values as arrays of numbers 0 to 255, version vectors as objects
// keyed by decimal actor ids in ascending numeric order.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::sync {

class WireWriter {
 public:
  WireWriter() { out_.reserve(128); }

  WireWriter& begin_object();
  WireWriter& end_object();
  WireWriter& begin_array();
  WireWriter& end_array();
  // The next member's name; its value follows.
  WireWriter& key(std::string_view name);

  WireWriter& u64(std::uint64_t value);
  WireWriter& i64(std::int64_t value);
  WireWriter& boolean(bool value);
  WireWriter& null();
  WireWriter& text(std::string_view value);
  WireWriter& bytes(std::span<const std::uint8_t> value);
  WireWriter& version_vector(const std::map<std::uint64_t, std::uint64_t>& vector);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // A comma before every value but the first of its container, and never right after a key.
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace tovel::sync
