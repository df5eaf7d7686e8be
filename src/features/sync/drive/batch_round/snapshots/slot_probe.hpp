#pragma once
// What the relay holds in a page's blob slot of one kind, asked through blob reads: the seal named
// need not be the slot's (an all-zero one names nothing), since an unknown seal is answered with
// the slot's current reference, or with none when the slot is empty.

#include <map>
#include <optional>
#include <span>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_decoding.hpp"

namespace tovel::sync {

// The most references one blob-read request names.
inline constexpr std::size_t kSlotProbeChunk = 512;

struct SlotProbeRef {
  PageId page{};
  Seal16 seal{};
};

// Per probed page: the record its slot holds, or none for an empty slot. A page the relay answered
// with "later" is left out.
using SlotRecords = std::map<PageId, std::optional<BlobRef>>;

// Checks every answer against its reference (count, page, seal where the answer carries one, kind).
Result<SlotRecords> probe_snapshot_slots(RelayVaultContext& relay, const VaultId& vault, BlobKind kind,
                                         std::span<const SlotProbeRef> refs);

}  // namespace tovel::sync
