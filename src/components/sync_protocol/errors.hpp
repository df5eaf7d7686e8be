#pragma once
// The decode and validation errors shared by the sync formats, each with its
// fixed sentence.

#include <cstdint>
#include <optional>
#include <string>

namespace tovel::sync_protocol {

// Page registers, op payloads, mapping blobs and the other versioned blobs.
struct BlobError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Undecodable };
  Kind kind = Kind::Undecodable;
  std::optional<std::uint8_t> version;  // UnsupportedVersion only: the byte found, none for empty input

  static BlobError unsupported(std::optional<std::uint8_t> byte) { return {Kind::UnsupportedVersion, byte}; }
  static BlobError undecodable() { return {Kind::Undecodable, std::nullopt}; }
  std::string message() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

struct EnvelopeError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Undecodable };
  Kind kind = Kind::Undecodable;
  std::optional<std::uint8_t> version;
  std::uint8_t expected = 2;

  std::string message() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

struct AssetEntryError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Undecodable };
  Kind kind = Kind::Undecodable;
  std::optional<std::uint8_t> version;
  std::uint8_t expected = 2;

  std::string message() const;
  friend bool operator==(const AssetEntryError&, const AssetEntryError&) = default;
};

// Validation failures of decoded op payloads and engine states.
enum class PayloadError : std::uint8_t {
  Undecodable,
  BaselineActor,
  ClockBound,
  CounterCeiling,
  DuplicateElement,
  BufferedNotApplied,
  AnchorShape,
  MoveLogOrder,
  WrongBlock,
  CoordinateMismatch,
  TrashParent,
  FrontierOrder,
  FrontierTooLong,
  NonCanonical,
};

inline constexpr std::size_t kDeleteFrontierLimit = 1024;

std::string message(PayloadError error);

}  // namespace tovel::sync_protocol
