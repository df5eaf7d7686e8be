#pragma once
// The values page history records carry: page ids, planes, actors as 8-byte
// big-endian BLOBs, the revision kind and provenance labels, and the encoded
// list of contributing actors.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovel::history {

using HistoryPageId = std::array<std::uint8_t, 16>;
using HistoryPlane = std::array<std::uint8_t, 16>;
using ContentHash = std::array<std::uint8_t, 32>;
using SealNonce = std::array<std::uint8_t, 24>;

inline constexpr HistoryPlane kZeroPlane{};

template <std::size_t N>
std::string_view bytes_of(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}
// The array held by `bytes`, or nothing when its length is not N.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> array_of(std::string_view bytes) {
  if (bytes.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

// 8 bytes, most significant first, so that BLOB order is unsigned order.
std::string actor_blob(std::uint64_t actor);
std::optional<std::uint64_t> actor_of_blob(std::string_view blob);

// A count, then each actor; every number an unsigned LEB128 varint.
std::string encode_actor_list(std::span<const std::uint64_t> actors);

enum class RevisionKindTag : std::uint8_t { Save, ModeChange, External, Adopted, Created, Restore, Recovery, Projection, Other };

// What kind of writer produced a revision's bytes; a label of a newer build is kept as text.
struct RevisionKind {
  RevisionKindTag tag = RevisionKindTag::Save;
  std::string other;  // the label of an Other kind
  std::string_view label() const;
  friend bool operator==(const RevisionKind&, const RevisionKind&) = default;
};
RevisionKind parse_revision_source(std::string_view label);

// The coordinate of a restored revision.
struct RestoreSource {
  HistoryPageId page{};
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  friend bool operator==(const RestoreSource&, const RestoreSource&) = default;
};

// What an observation states about where its bytes came from.
struct Provenance {
  enum class Kind : std::uint8_t { Observed, Restore, Recovery } kind = Kind::Observed;
  RestoreSource source;  // Restore only
  std::string_view label() const;
  // "recovery"; "restore" only with a complete source; anything else reads "observed",
  // so a label this build does not know never asserts a continuity.
  static Provenance from_label(std::string_view label, std::optional<RestoreSource> source);
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

}  // namespace tovel::history
