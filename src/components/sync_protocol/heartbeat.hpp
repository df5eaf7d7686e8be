#pragma once
// The device heartbeat: an attestation of what a device holds, compared by the
// fork alarm against its siblings' heartbeats.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kHeartbeatVersion = 2;

struct HeartbeatClaim {
  RootId root{};
  VersionVector totals;
  VersionVector registry;
  Hash registry_digest{};
  Hash pages_digest{};
  bool marker = false;
  std::uint64_t count = 0;
  friend bool operator==(const HeartbeatClaim&, const HeartbeatClaim&) = default;
};

struct Heartbeat {
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> registry_seq;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> registry_coordinates;
  std::vector<HeartbeatClaim> claims;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

Bytes encode_heartbeat(const Heartbeat& heartbeat);
// The first byte must be 2 and the whole rest one heartbeat; bytes left over are refused.
std::expected<Heartbeat, BlobError> decode_heartbeat(ByteView bytes);

// A heartbeat's sequence number: the wall clock in seconds, unless the previous
// sequence is not below the clock and at most 5 above it; then previous + 1.
std::uint64_t next_heartbeat_seq(std::optional<std::uint64_t> previous, std::uint64_t clock_seconds);

using PageVectors = std::map<PageId, VersionVector>;

// Keeps the registry entry (all-zero page id) and the live pages; on each kept page
// the own actor's entry becomes the confirmed value (removed when none); empty
// vectors are dropped.
PageVectors claimed_page_vectors(const PageVectors& page_vectors, const std::set<PageId>& live_pages,
                                 const std::map<PageId, std::uint64_t>& confirmed, ActorId own_actor);

// SHA-256 over the claimed page listing: count, then per non-empty page its id and vector.
Hash pages_digest(const PageVectors& page_vectors);

HeartbeatClaim claim_record(const RootId& root, const PageVectors& page_vectors, const VersionVector& registry,
                            const Hash& registry_digest, bool marker, std::uint64_t count);

}  // namespace tovel::sync_protocol
