#pragma once
// Envelopes: a sealed frame with its coordinates in the clear (vault, page, actor, sequence
// number, kind) and the sealed payload (nonce and ciphertext with its tag). The relay stores
// and serves them without reading them; the coordinates are bound into the seal as well.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kEnvelopeVersion = 2;

// What the sealed payload is; the numbers are the encoded byte.
enum class FrameKind : std::uint8_t { Op = 0, Snapshot = 1, Register = 2, Compaction = 3 };

// "Op", "Snapshot", "Register", "Compaction": the kind's text form in the relay's JSON.
std::string_view frame_kind_name(FrameKind kind);
std::optional<FrameKind> parse_frame_kind(std::string_view name);

struct Envelope {
  VaultId vault{};
  PageId page{};  // all zero for a registry frame
  ActorId actor = 0;
  std::uint64_t seq = 0;
  FrameKind kind = FrameKind::Op;
  Nonce nonce{};
  Bytes ciphertext;  // the sealed payload, tag at the end

  Bytes encode() const;
  // All or nothing: a truncated member, a kind above 3 or any byte after the ciphertext is
  // refused.
  static std::expected<Envelope, EnvelopeError> decode(ByteView bytes);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace tovel::sync_protocol
