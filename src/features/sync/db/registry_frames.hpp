#pragma once
// Shipping the registry stream: the in-memory journal names own registry frames already in the
// frame log; the backstop seals again every stored register the registry state does not reflect,
// so that nothing the journal forgot (a lost push, a restart) stays unshipped.

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

inline constexpr std::size_t kRegistryBatchLimit = 2048;

// One frame of a pushed batch: its envelope and the encoded bytes as stored.
struct RegistryBatchFrame {
  sync_protocol::Envelope envelope;
  Bytes frame;
};

// Sends one batch of registry frames to the relay; fails unless every chunk was accepted.
class RegistryPusher {
 public:
  virtual ~RegistryPusher() = default;
  virtual Result<void> push(std::span<const RegistryBatchFrame> batch) = 0;
};

// In one transaction: the frame row under the all-zero page id (kept if already there) and the
// vault's register clock raised to the register's clock when that is in range and greater.
Result<void> store_registry_frames(SyncDb& db, std::string_view vault, std::uint64_t actor, std::uint64_t seq,
                                   std::span<const std::uint8_t> frame, const PageRegister& reg);

// Drains the journal in batches of at most 2048 frames: the journaled frames read back from the
// frame log in seq order, topped up by the backstop, each batch pushed on its own. A batch's
// entries leave the journal once it was pushed. Stops at the first failure; the seqs the backstop
// minted for the batch that did not go out then stand at the journal's front with its entries,
// in seq order, so the next call ships them first.
Result<void> journaled_registry_frames(RegistryPusher& pusher, SyncDb& db, std::string_view vault, std::uint64_t actor,
                                       KeyView key, std::deque<std::uint64_t>& journal, RegistryState& state,
                                       RandomBytes& random);

}  // namespace tovel::sync
