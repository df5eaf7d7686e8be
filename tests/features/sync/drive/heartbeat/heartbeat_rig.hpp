/*
 * Builds claims and heartbeats out of single fill bytes and seals them into DeviceEntry values
 * that open_sibling_heartbeat can open, so a test can play a sibling without running one. Claims
 * from make_claim go into heartbeat_of, and its result goes into sealed_entry together with an
 * actor and a key. Equal arguments give equal claims, which lets a test rebuild the expected claim
 * and compare it whole.
 */
#pragma once
// Hand-made sibling heartbeats sealed under a test attestation key, and the device list entries
// that carry them.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "components/sync_protocol/heartbeat.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/state/sync_state.hpp"

namespace tovel::sync::heartbeat_test {

inline constexpr ActorId kMe = 0xA1;
inline constexpr ActorId kSib = 0xB2;
inline constexpr ActorId kSib2 = 0xC3;

inline sync_protocol::Key32 test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return sync_protocol::Key32(sync_protocol::KeyView(bytes));
}

inline VaultId vault_id(std::uint8_t fill) {
  VaultId v{};
  v.fill(fill);
  return v;
}

inline Hash hash_of(std::uint8_t fill) {
  Hash h{};
  h.fill(fill);
  return h;
}

inline VersionVector vv(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  return VersionVector::from_map(VersionVector::Map(entries));
}

// The two vectors share one type and so do the two hashes, so swapped arguments still compile:
// coordinates come before totals, registry before pages. through is kept only with page_claim;
// make_claim(..., false, 42) has count 0.
inline VaultClaim make_claim(const VaultId& vault, VersionVector coordinates, VersionVector totals, Hash registry,
                             Hash pages, bool page_claim = false, std::uint64_t through = 0) {
  VaultClaim c;
  c.root = vault;
  c.totals = std::move(totals);
  c.registry = std::move(coordinates);
  c.registry_digest = registry;
  c.pages_digest = pages;
  c.marker = page_claim;
  c.count = page_claim ? through : 0;
  return c;
}

// The entry's check-in: a fixed nonce, then the heartbeat sealed with the actor bound in.
inline DeviceEntry sealed_entry(ActorId actor, const sync_protocol::Heartbeat& heartbeat,
                                const sync_protocol::Key32& key, std::string label = {}) {
  sync_protocol::Nonce nonce{};
  // The cast keeps the actor's low byte: 0xA1 and 0x1A1 both give a nonce filled with 0xA1.
  nonce.fill(static_cast<std::uint8_t>(actor));
  const auto sealed = sync_protocol::seal_attestation(key, nonce, actor, sync_protocol::encode_heartbeat(heartbeat));
  // Sized for both parts up front, because std::copy overwrites existing elements and does not
  // grow the vector.
  std::vector<std::uint8_t> body(nonce.size() + sealed.size());
  std::copy(nonce.begin(), nonce.end(), body.begin());
  std::copy(sealed.begin(), sealed.end(), body.begin() + static_cast<std::ptrdiff_t>(nonce.size()));
  return DeviceEntry{actor, std::move(label), 1, 1, std::move(body)};
}

inline sync_protocol::Heartbeat heartbeat_of(std::uint64_t seq, std::vector<VaultClaim> claims) {
  sync_protocol::Heartbeat hb;
  hb.seq = seq;
  hb.claims = std::move(claims);
  return hb;
}

}  // namespace tovel::sync::heartbeat_test
