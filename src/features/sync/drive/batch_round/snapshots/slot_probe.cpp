/*
 * Finds out what the relay's blob slots hold by posting blob reads chunk by chunk and reducing
 * each answer to a record or to none. Answers are paired with references by position, so count,
 * page, seal and kind are checked before an answer is used. One mismatch or failed request fails
 * the whole probe, and the chunks already read are dropped.
 */
#include "features/sync/drive/batch_round/snapshots/slot_probe.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "features/sync/client/blobs/blob_reads.hpp"

namespace tovel::sync {
namespace {

std::string page_and_seal(const PageId& page, const Seal16& seal) {
  return sync_protocol::encode_hex16(page) + "/" + sync_protocol::encode_hex16(seal);
}

// The record an answer shows in the slot; none for an empty slot.
std::optional<BlobRef> slot_record(BlobKind kind, const BlobReadOutcome& outcome) {
  using K = BlobReadOutcome::Kind;
  switch (outcome.kind) {
    case K::Inline:
      return BlobRef{kind, outcome.seal, outcome.bytes.size(), outcome.cut, outcome.nonce};
    case K::Replaced:
    case K::Ranged: return outcome.ref;
    // The probe filters this answer out beforehand, since the none returned below would pass for
    // an empty slot.
    case K::CutShort: break;
  }
  return std::nullopt;
}

}  // namespace

Result<SlotRecords> probe_snapshot_slots(RelayVaultContext& relay, const VaultId& vault, BlobKind kind,
                                         std::span<const SlotProbeRef> refs) {
  SlotRecords out;
  for (std::size_t start = 0; start < refs.size(); start += kSlotProbeChunk) {
    // The last chunk takes what is left: 1,100 references go out as 512, 512 and 76.
    const auto chunk = refs.subspan(start, std::min(kSlotProbeChunk, refs.size() - start));
    std::vector<BlobReadRef> asked;
    asked.reserve(chunk.size());
    for (const SlotProbeRef& ref : chunk) asked.push_back({ref.page, kind, ref.seal});
    auto answered = post_blob_reads(relay, vault, asked);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // This must come before the loop, which indexes the answers by the position of what was asked.
    if (answered->size() != asked.size()) {
      return std::unexpected(AppError::sync("relay answered " + std::to_string(answered->size()) + " of " +
                                            std::to_string(asked.size()) + " probed blob refs"));
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const BlobReadResult& entry = (*answered)[i];
      const bool inline_blob = entry.outcome.kind == BlobReadOutcome::Kind::Inline;
      // Only a blob served whole names its seal; any other answer is about the slot, not the seal.
      const Seal16& seal = inline_blob ? entry.outcome.seal : asked[i].seal;
      // For an answer that is not inline the seal test compares the asked seal with itself, so
      // only the page can fail.
      if (entry.page != asked[i].page || seal != asked[i].seal) {
        return std::unexpected(AppError::sync("relay answered " + page_and_seal(entry.page, seal) + " where " +
                                              page_and_seal(asked[i].page, asked[i].seal) + " was probed"));
      }
      if (entry.kind != kind) {
        return std::unexpected(AppError::sync("relay answered " + std::string(sync_protocol::blob_kind_text(entry.kind)) +
                                              " where a " + std::string(sync_protocol::blob_kind_text(kind)) +
                                              " slot was probed"));
      }
      // Leaving the page out of the map lets the caller tell an undecided slot from an empty one.
      if (entry.outcome.kind == BlobReadOutcome::Kind::CutShort) continue;
      // If a page is named twice, its later answer replaces the earlier one.
      out.insert_or_assign(entry.page, slot_record(kind, entry.outcome));
    }
  }
  return out;
}

}  // namespace tovel::sync
