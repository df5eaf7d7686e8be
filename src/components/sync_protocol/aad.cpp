/*
 * Builds the byte strings that tie a sealed item to its place. Each public function picks a label,
 * chains its fields through a temporary AadBuilder and moves the buffer out. The order of the
 * calls is part of the format: changing it here would stop items sealed earlier from opening. A
 * version vector enters as a fixed-size digest rather than as a list.
 */
#include "components/sync_protocol/aad.hpp"

#include <string_view>

#include "components/sync_protocol/labels.hpp"
#include "components/sync_protocol/sha256.hpp"

namespace tovel::sync_protocol {
namespace {

// Writes into a buffer allocated once at its final size.
class AadBuilder {
 public:
  // The second argument is the byte count of all fields to follow: 16 per id, 32 per hash, 8 per
  // number.
  AadBuilder(std::string_view label, std::size_t coordinates) {
    out_.reserve(label.size() + 1 + coordinates);
    out_.insert(out_.end(), label.begin(), label.end());
    out_.push_back(kAadFormat);
  }
  AadBuilder& id(const Id16& id) {
    out_.insert(out_.end(), id.begin(), id.end());
    return *this;
  }
  AadBuilder& hash(const Hash& h) {
    out_.insert(out_.end(), h.begin(), h.end());
    return *this;
  }
  AadBuilder& u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  AadBuilder& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Fills from the last byte backwards, so out needs room for 8 bytes; 258 ends in the bytes 1 and
// 2.
void put_be64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::string_view frame_label(FrameAadKind kind) {
  switch (kind) {
    case FrameAadKind::Op: return labels::kOpFrame;
    case FrameAadKind::Snapshot: return labels::kSnapshotFrame;
    case FrameAadKind::Register: return labels::kRegisterFrame;
  }
  // Reached only when kind holds a value outside the enumerators.
  contract_fault("frame associated data asked for an unknown frame kind");
}

}  // namespace

Bytes frame_aad(FrameAadKind kind, const VaultId& vault, const PageId& page, ActorId actor,
                std::uint64_t seq) {
  return AadBuilder(frame_label(kind), 48).id(vault).id(page).u64(actor).u64(seq).take();
}

// Skipping zero entries makes a cut that lists an actor at 0 hash the same as one that omits it;
// an empty cut gives the hash of no input.
Hash cut_digest(const VersionVector& cut) {
  Sha256 h;
  std::uint8_t entry[16];
  for (const auto& [actor, seq] : cut.entries()) {  // std::map: ascending actor order
    if (seq == 0) continue;
    put_be64(entry, actor);
    put_be64(entry + 8, seq);
    h.update(ByteView(entry, sizeof entry));
  }
  return h.finish();
}

// The digest keeps the coordinates at 16 + 16 + 32 bytes however many actors the cut holds.
Bytes compaction_aad(const VaultId& vault, const PageId& page, const VersionVector& cut) {
  return AadBuilder(labels::kCompaction, 64).id(vault).id(page).hash(cut_digest(cut)).take();
}

// The counter comes before the actor here, whereas frame_aad writes the actor first.
Bytes asset_aad(AssetAadKind kind, const VaultId& vault, const AssetId& asset, std::uint64_t counter,
                ActorId actor) {
  const std::string_view label = kind == AssetAadKind::Bytes ? labels::kAssetBytes : labels::kAssetRegister;
  return AadBuilder(label, 48).id(vault).id(asset).u64(counter).u64(actor).take();
}

Bytes dek_aad(const VaultId& vault) { return AadBuilder(labels::kDataKey, 16).id(vault).take(); }

Bytes root_aad(const RootId& root) { return AadBuilder(labels::kRootKey, 16).id(root).take(); }

Bytes recovery_root_aad(const RootId& root) { return AadBuilder(labels::kRecoveryRoot, 16).id(root).take(); }

Bytes recovery_seed_aad(std::uint64_t kit_generation) {
  return AadBuilder(labels::kRecoverySeed, 8).u64(kit_generation).take();
}

Bytes handover_aad(const RootId& root, std::uint64_t number) {
  return AadBuilder(labels::kHandover, 24).id(root).u64(number).take();
}

Bytes lineage_aad(const LineageSubject& subject) {
  const std::string_view label =
      subject.kind == LineageSubjectKind::Root ? labels::kRootLineage : labels::kVaultLineage;
  return AadBuilder(label, 16).id(subject.id).take();
}

Bytes attest_aad(ActorId actor) { return AadBuilder(labels::kAttestation, 8).u64(actor).take(); }

Bytes label_aad(const VaultId& vault) { return AadBuilder(labels::kVaultLabel, 16).id(vault).take(); }

Bytes history_blob_aad(const HistoryPlaneId& plane, const BlobId& blob) {
  return AadBuilder(labels::kHistoryBlob, 32).id(plane).id(blob).take();
}

// The 49 bytes are 16 + 8 + 8 + 1 + 16. The presence byte keeps a record without a page distinct
// from one whose page id is all zeros, as the id bytes alone would match.
Bytes history_record_aad(const HistoryPlaneId& plane, ActorId actor, std::uint64_t seq,
                         const std::optional<PageId>& page) {
  return AadBuilder(labels::kHistoryRecord, 49)
      .id(plane)
      .u64(actor)
      .u64(seq)
      .u8(page ? 1 : 0)
      .id(page.value_or(PageId{}))
      .take();
}

}  // namespace tovel::sync_protocol
