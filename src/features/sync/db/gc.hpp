#pragma once
// Checks on GC checkpoints and served compactions. A stored checkpoint is trusted only after its
// floor is leaf-aligned and its state decodes and validates; a served compaction must carry a cut
// and a state that decodes and validates before anything is adopted. Stored or served bytes
// never reach the engine or the merkle forest unchecked.

#include <optional>
#include <string>
#include <string_view>

#include "components/sync_engine/snapshot.hpp"
#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

class SyncDb;

// The merkle forest's leaf window: every floor entry is a multiple of it.
inline constexpr std::uint64_t kGcLeafWindow = 64;

// What the relay serves for a compacted page: an optional cut beside the sealed state.
struct ServedCompaction {
  std::optional<VersionVector> cut;
  sync_protocol::Nonce nonce{};
  Bytes sealed;
};

// A served compaction that carries its cut.
struct CutCompaction {
  VersionVector cut;
  sync_protocol::Nonce nonce{};
  Bytes sealed;
};

// "corrupt gc checkpoint: floor coordinate (<actor>,<seq>) is not leaf-aligned" at the first bad
// entry in ascending actor order.
Result<void> check_gc_floor_aligned(const VersionVector& floor);
// A stored checkpoint's state, decoded and validated ("corrupt gc checkpoint: ...").
Result<sync_engine::EngineSnapshot> decode_gc_checkpoint(const Bytes& state);
// "relay served page PageId([...]) a compaction blob with no cut" when the cut is missing.
Result<CutCompaction> check_compaction_cut(ServedCompaction served, const PageId& page);
// Unsealed compaction bytes, decoded ("compaction blob undecodable: ...") and validated ("relay
// served a malformed compaction: ...").
Result<sync_engine::EngineSnapshot> decode_compaction_blob(const Bytes& bytes);

// The one writer of a page's GC checkpoint: stores the new cut, the new floor joined with the
// stored one and the new state, but only when the new cut covers the stored cut for every actor;
// otherwise the stored row stands and the answer is false. No row stores the values as given.
// A stored cut or floor that does not decode fails ("corrupt gc cut: ...", "corrupt gc floor: ...").
Result<bool> advance_gc_checkpoint(SyncDb& db, std::string_view vault, const PageId& page, const VersionVector& cut,
                                   const VersionVector& floor, const Bytes& state);

// The debug form of a page id: "PageId([1, 2, ...])".
std::string page_id_debug(const PageId& page);

}  // namespace tovel::sync
