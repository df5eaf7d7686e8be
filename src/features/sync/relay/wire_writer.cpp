#include "features/sync/relay/wire_writer.hpp"

#include <array>

#include "kernel/json/strict_json.hpp"

namespace tovel::sync {

void WireWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

WireWriter& WireWriter::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

WireWriter& WireWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

WireWriter& WireWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

WireWriter& WireWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

WireWriter& WireWriter::key(std::string_view name) {
  separate();
  json::write_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

WireWriter& WireWriter::u64(std::uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

WireWriter& WireWriter::i64(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

WireWriter& WireWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

WireWriter& WireWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

WireWriter& WireWriter::text(std::string_view value) {
  separate();
  json::write_string(out_, value);
  return *this;
}

WireWriter& WireWriter::bytes(std::span<const std::uint8_t> value) {
  // Frames make up most of a push body and are written a number per byte: each number is copied
  // from a table, not formatted, and the body grows once for the whole array.
  static constexpr auto kDecimal = [] {
    std::array<std::array<char, 4>, 256> table{};  // the digits, then their count
    for (unsigned b = 0; b < 256; ++b) {
      auto& t = table[b];
      if (b >= 100) {
        t = {static_cast<char>('0' + b / 100), static_cast<char>('0' + b / 10 % 10), static_cast<char>('0' + b % 10), 3};
      } else if (b >= 10) {
        t = {static_cast<char>('0' + b / 10), static_cast<char>('0' + b % 10), 0, 2};
      } else {
        t = {static_cast<char>('0' + b), 0, 0, 1};
      }
    }
    return table;
  }();
  separate();
  out_.reserve(out_.size() + 2 + value.size() * 4);
  out_ += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out_ += ',';
    const auto& digits = kDecimal[value[i]];
    out_.append(digits.data(), static_cast<std::size_t>(digits[3]));
  }
  out_ += ']';
  return *this;
}

WireWriter& WireWriter::version_vector(const std::map<std::uint64_t, std::uint64_t>& vector) {
  // std::map keeps the actors in ascending numeric order, not the order of their decimal texts.
  begin_object();
  for (const auto& [actor, counter] : vector) key(std::to_string(actor)).u64(counter);
  return end_object();
}

}  // namespace tovel::sync
