#pragma once
// The compact binary encoding shared by every sync format: variable-length
// integers, raw fixed-size arrays, length-prefixed byte strings and texts,
// flags, optional tags, enumeration indexes and lists. Formats are written
// field after field with Writer and read back with Reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::sync_protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A reader never reserves room for more than this many bytes of elements up front.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// Stops the program on a broken internal contract (never on outside input).
[[noreturn]] void contract_fault(const std::string& message);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(ByteView bytes);

class Writer {
 public:
  void u8(std::uint8_t value) { out_.push_back(value); }
  void varint(std::uint64_t value);
  void flag(bool value) { out_.push_back(value ? 1 : 0); }
  // An enumeration's variant index.
  void variant(std::uint32_t index) { varint(index); }
  void fixed(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void bytes(ByteView bytes);
  void text(std::string_view text);
  void tag(bool present) { flag(present); }

  // Room for `bytes` more, for a caller that knows about how much it will write.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  const Bytes& data() const& { return out_; }
  Bytes take() && { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads with a sticky failure: once a read fails, every later read fails too and
// returns a neutral value, so a decoder checks ok() once before building its result.
class Reader {
 public:
  explicit Reader(ByteView input) : input_(input) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  std::size_t remaining() const { return ok_ ? input_.size() - pos_ : 0; }
  bool at_end() const { return ok_ && pos_ == input_.size(); }

  std::uint8_t u8();
  std::uint64_t varint();
  std::uint32_t varint32();
  bool flag();
  // A variant index; refused when it is not below `count`.
  std::uint32_t variant(std::uint32_t count);
  // An optional tag: 0 absent, 1 present, anything else refused.
  bool tag() { return flag(); }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    if (take(N)) {
      for (std::size_t i = 0; i < N; ++i) out[i] = input_[pos_ - N + i];
    }
    return out;
  }
  Bytes bytes();
  std::string text();
  // A list's element count, refused when the remaining input cannot hold that many
  // elements of at least `min_element_size` bytes each.
  std::size_t count(std::size_t min_element_size = 1);
  // How many elements a list may reserve up front.
  static std::size_t reserve_for(std::size_t count, std::size_t element_size) {
    std::size_t cap = kMaxReserveBytes / (element_size == 0 ? 1 : element_size);
    return count < cap ? count : cap;
  }

 private:
  bool take(std::size_t n);

  ByteView input_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A format's leading version byte did not match: the byte found, none for empty input.
struct VersionMismatch {
  std::optional<std::uint8_t> found;
};

// Checks the leading version byte of a versioned format; nothing when it matches.
inline std::optional<VersionMismatch> check_version(ByteView bytes, std::uint8_t expected) {
  if (bytes.empty()) return VersionMismatch{std::nullopt};
  if (bytes[0] != expected) return VersionMismatch{bytes[0]};
  return std::nullopt;
}

// The debug form of an optional byte in error messages: None or Some(n).
std::string debug_byte(std::optional<std::uint8_t> byte);

}  // namespace tovel::sync_protocol
