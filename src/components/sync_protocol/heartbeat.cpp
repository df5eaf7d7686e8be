/*
 * Writes and reads the heartbeat blob and builds the claims it carries. Page vectors are first
 * narrowed by claimed_page_vectors to what may be claimed, and claim_record then condenses page
 * vectors into per-actor totals and a digest. The encoder and decoder must keep the same member
 * order.
 */
#include "components/sync_protocol/heartbeat.hpp"

#include <limits>

#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {

Bytes encode_heartbeat(const Heartbeat& hb) {
  Writer w;
  w.u8(kHeartbeatVersion);
  w.varint(hb.seq);
  // The tag tells the decoder whether a number follows, so an absent value stays distinct from 0.
  w.tag(hb.registry_seq.has_value());
  if (hb.registry_seq) w.varint(*hb.registry_seq);
  w.varint(hb.registry_coordinates.size());
  for (const auto& [a, b] : hb.registry_coordinates) {
    w.varint(a);
    w.varint(b);
  }
  w.varint(hb.claims.size());
  for (const HeartbeatClaim& c : hb.claims) {
    w.fixed(c.root);
    write_version_vector(w, c.totals);
    write_version_vector(w, c.registry);
    w.fixed(c.registry_digest);
    w.fixed(c.pages_digest);
    w.flag(c.marker);
    w.varint(c.count);
  }
  return std::move(w).take();
}

std::expected<Heartbeat, BlobError> decode_heartbeat(ByteView bytes) {
  // Empty input is refused here too, which is what makes subspan(1) valid below.
  if (auto bad = check_version(bytes, kHeartbeatVersion)) return std::unexpected(BlobError::unsupported(bad->found));
  Reader r(bytes.subspan(1));
  Heartbeat hb;
  hb.seq = r.varint();
  if (r.tag()) hb.registry_seq = r.varint();
  // A pair is two varints of at least one byte each, hence the 2.
  const std::size_t coords = r.count(2);
  hb.registry_coordinates.reserve(Reader::reserve_for(coords, 16));
  // Testing ok() ends the loop at the first failed read, whatever count was announced.
  for (std::size_t i = 0; i < coords && r.ok(); ++i) {
    const std::uint64_t a = r.varint();
    const std::uint64_t b = r.varint();
    hb.registry_coordinates.emplace_back(a, b);
  }
  // A claim takes at least 16 + 1 + 1 + 32 + 32 + 1 + 1 bytes.
  const std::size_t claims = r.count(84);
  hb.claims.reserve(Reader::reserve_for(claims, sizeof(HeartbeatClaim)));
  for (std::size_t i = 0; i < claims && r.ok(); ++i) {
    HeartbeatClaim c;
    c.root = r.fixed<16>();
    c.totals = read_version_vector(r);
    c.registry = read_version_vector(r);
    c.registry_digest = r.fixed<32>();
    c.pages_digest = r.fixed<32>();
    c.marker = r.flag();
    c.count = r.varint();
    hb.claims.push_back(std::move(c));
  }
  // Also refuses bytes left after the last claim.
  if (!r.at_end()) return std::unexpected(BlobError::undecodable());
  return hb;
}

// Follows the clock, but steps past a previous number that equals it or is at most 5 ahead. At
// clock 100, a previous 103 gives 104, while 99 or 106 gives 100. The maximum is excluded because
// adding 1 would wrap to 0.
std::uint64_t next_heartbeat_seq(std::optional<std::uint64_t> previous, std::uint64_t clock_seconds) {
  if (previous && *previous >= clock_seconds && *previous - clock_seconds <= 5 &&
      *previous != std::numeric_limits<std::uint64_t>::max()) {
    return *previous + 1;
  }
  return clock_seconds;
}

PageVectors claimed_page_vectors(const PageVectors& page_vectors, const std::set<PageId>& live_pages,
                                 const std::map<PageId, std::uint64_t>& confirmed, ActorId own_actor) {
  PageVectors out;
  for (const auto& [page, vector] : page_vectors) {
    // The registry page is taken over unchanged: neither the live set nor the confirmed numbers
    // apply to it.
    if (page == kRegistryPageId) {
      if (!vector.empty()) out.emplace(page, vector);
      continue;
    }
    if (!live_pages.contains(page)) continue;
    VersionVector kept = vector;
    auto it = confirmed.find(page);
    if (it != confirmed.end() && it->second > 0) {
      // The own entry is replaced by the confirmed number, even if the vector had none. Without a
      // confirmed number above 0 it is removed, so unconfirmed own frames are not claimed.
      kept.entries()[own_actor] = it->second;
    } else {
      kept.entries().erase(own_actor);
    }
    // A page whose only entry was an unconfirmed own one drops out here.
    if (!kept.empty()) out.emplace(page, std::move(kept));
  }
  return out;
}

Hash pages_digest(const PageVectors& page_vectors) {
  Writer w;
  std::size_t non_empty = 0;
  // Empty vectors are left out of both the count and the entries, so listing a page with no frames
  // gives the same digest as not listing it.
  for (const auto& [page, vector] : page_vectors) non_empty += vector.empty() ? 0 : 1;
  w.varint(non_empty);
  for (const auto& [page, vector] : page_vectors) {
    if (vector.empty()) continue;
    w.fixed(page);
    write_version_vector(w, vector);
  }
  return sha256(w.data());
}

HeartbeatClaim claim_record(const RootId& root, const PageVectors& page_vectors, const VersionVector& registry,
                            const Hash& registry_digest, bool marker, std::uint64_t count) {
  HeartbeatClaim c;
  c.root = root;
  for (const auto& [page, vector] : page_vectors) {
    for (const auto& [actor, seq] : vector.entries()) {
      // Creates the entry at 0 on first sight, then adds across pages: {A:3} on one page and {A:4}
      // on another total 7. The sum saturates, so it cannot wrap to a small total.
      std::uint64_t& sum = c.totals.entries()[actor];
      sum = saturating_add(sum, seq);
    }
  }
  c.registry = registry;
  c.registry_digest = registry_digest;
  c.pages_digest = pages_digest(page_vectors);
  c.marker = marker;
  // A count passed without the marker is discarded and encoded as 0.
  c.count = marker ? count : 0;
  return c;
}

}  // namespace tovel::sync_protocol
