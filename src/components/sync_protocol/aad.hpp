#pragma once
// Associated data of every sealed role: the role's label, the format byte 2, then
// the coordinates the item is filed under (ids as 16 raw bytes, numbers as 8 bytes
// big-endian), with no separators. It is never sent: the opener rebuilds it from
// what it expects, so an item moved to other coordinates or another role does not open.

#include <cstdint>
#include <optional>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kAadFormat = 2;

// The frame kinds whose payloads are sealed per frame; the values are the envelope's
// frame-kind bytes. Compactions are sealed with compaction_aad instead.
enum class FrameAadKind : std::uint8_t { Op = 0, Snapshot = 1, Register = 2 };

// Which part of an asset is sealed: its file content or its register entry.
enum class AssetAadKind : std::uint8_t { Register = 0, Bytes = 1 };

// The subject of a lineage marker: a vault root (0) or one vault generation (1).
enum class LineageSubjectKind : std::uint8_t { Root = 0, Vault = 1 };
struct LineageSubject {
  LineageSubjectKind kind = LineageSubjectKind::Root;
  Id16 id{};
  friend bool operator==(const LineageSubject&, const LineageSubject&) = default;
};

using HistoryPlaneId = Id16;
using BlobId = Id16;

// The page id is all zeros for a registry frame.
Bytes frame_aad(FrameAadKind kind, const VaultId& vault, const PageId& page, ActorId actor,
                std::uint64_t seq);
Bytes compaction_aad(const VaultId& vault, const PageId& page, const VersionVector& cut);
Bytes asset_aad(AssetAadKind kind, const VaultId& vault, const AssetId& asset, std::uint64_t counter,
                ActorId actor);
Bytes dek_aad(const VaultId& vault);
Bytes root_aad(const RootId& root);
Bytes recovery_root_aad(const RootId& root);
Bytes recovery_seed_aad(std::uint64_t kit_generation);
Bytes handover_aad(const RootId& root, std::uint64_t number);
Bytes lineage_aad(const LineageSubject& subject);
Bytes attest_aad(ActorId actor);
Bytes label_aad(const VaultId& vault);
Bytes history_blob_aad(const HistoryPlaneId& plane, const BlobId& blob);
Bytes history_record_aad(const HistoryPlaneId& plane, ActorId actor, std::uint64_t seq,
                         const std::optional<PageId>& page);

// SHA-256 over a compaction cut's non-zero entries in ascending actor order, each as
// actor then sequence number, 8 bytes big-endian; zero entries bind nothing.
Hash cut_digest(const VersionVector& cut);

}  // namespace tovel::sync_protocol
