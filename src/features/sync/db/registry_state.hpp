#pragma once
// The round's in-memory registry of page registers, and the sealing of own registers into
// registry frames. A frame is sealed first and written to the frame log inside the caller's
// transaction; the state only changes once that transaction has committed, so a failed write
// leaves the state as it was.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/merkle.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

using sync_protocol::KeyView;
using sync_protocol::PageRegister;
using sync_protocol::RandomBytes;
using sync_protocol::RegisterClock;
using sync_protocol::RegistryMap;

struct RegistryState {
  std::filesystem::path vault_root;  // read for content marks
  std::uint64_t actor = 0;
  VaultId vault_id{};
  // Other actors' registry frames applied without a gap; own frames are not recorded here.
  VersionVector frontier;
  // Frames of other actors that arrived ahead of a gap.
  std::map<std::pair<std::uint64_t, std::uint64_t>, PageRegister> stash;
  sync_protocol::MerkleForest forest;
  std::uint64_t next_seq = 1;  // of this device's next registry frame
  std::map<std::pair<std::uint64_t, std::uint64_t>, Bytes> pending_bytes;
  RegistryMap registers;
  // The last register seen per page with a clock part at or above 2^61; never in `registers`.
  std::map<PageId, PageRegister> out_of_range;
};

// A sealed registry frame: the envelope, its encoded bytes as stored and shipped, and the
// register it carries.
struct RegistryFrameRecord {
  sync_protocol::Envelope envelope;
  Bytes frame;
  PageRegister reg;
};

// Whether either part of the clock is at or above 2^61.
bool clock_out_of_range(const RegisterClock& clock);
// The last-writer-wins order: the greater clock, then the greater actor.
bool register_beats(const PageRegister& a, const PageRegister& b);

// The "Sync" error of a random source that failed.
AppError random_source_error(const sync_protocol::RandomError& error);

// Seals the register under a fresh nonce as frame `seq` of the actor's registry stream.
Result<RegistryFrameRecord> seal_register_frame(KeyView key, const VaultId& vault, std::uint64_t actor,
                                                std::uint64_t seq, const PageRegister& reg, RandomBytes& random);

struct MergeContext {
  KeyView key;
  const RegistryMap& registers;
  VaultId vault_id{};
  std::uint64_t actor = 0;
  std::uint64_t& next_seq;  // taken and advanced when a frame is sealed
};

// None when the map's entry for the page is not older; otherwise the register sealed under the
// counter's number, which advances. The map is not changed.
Result<std::optional<RegistryFrameRecord>> merge_register_lww(const MergeContext& context, const PageRegister& reg,
                                                              RandomBytes& random);

// merge_register_lww against the state under a copy of its next seq: the state is not changed.
Result<std::optional<RegistryFrameRecord>> seal_register_frame_if_newer(const RegistryState& state, KeyView key,
                                                                        const PageRegister& reg,
                                                                        RandomBytes& random);

// Whether frame `seq` of the actor is the next one its forest tree takes; the state's appends
// check this before anything is changed.
Result<void> check_forest_next(const RegistryState& state, std::uint64_t actor, std::uint64_t seq);

// Appends the frame to the forest, notes an out-of-range register, offers the register to the map.
// Refuses (changing nothing) a frame that is not the next of its actor's tree.
Result<void> apply_register_to_registry(RegistryState& state, const RegistryFrameRecord& record);

// Raises next_seq past the frame, then applies it; the frame's seq, for the journal. Refuses
// (changing nothing) a frame that is not the next of its actor's tree.
Result<std::uint64_t> apply_minted_register_frame(RegistryState& state, const RegistryFrameRecord& record);

}  // namespace tovel::sync
