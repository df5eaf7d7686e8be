#pragma once
// Blob containers (several sealed page blobs in one upload), blob references as
// the relay describes stored blobs, and lineage chains of a vault's roots.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kBlobContainerVersion = 1;

enum class BlobKind : std::uint8_t { Snapshot = 0, Compaction = 1 };

// "snapshot", "compaction": the kind's text in the relay's JSON, in queries and in store columns.
std::string_view blob_kind_text(BlobKind kind);
// The exact text only; any other spelling is no kind.
std::optional<BlobKind> parse_blob_kind(std::string_view text);
// "Snapshot", "Compaction": the kind as messages name it.
std::string_view blob_kind_label(BlobKind kind);

struct ContainedBlob {
  PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  Nonce nonce{};
  std::optional<VersionVector> cut;
  Bytes sealed;
  friend bool operator==(const ContainedBlob&, const ContainedBlob&) = default;
};

// All blobs of one container share one kind.
struct BlobContainer {
  std::vector<ContainedBlob> blobs;
  friend bool operator==(const BlobContainer&, const BlobContainer&) = default;
};

struct BlobReference {
  BlobKind kind = BlobKind::Snapshot;
  Id16 blob{};
  std::uint64_t total_length = 0;
  std::optional<VersionVector> cut;
  Nonce nonce{};
  friend bool operator==(const BlobReference&, const BlobReference&) = default;
};

Bytes encode_blob_container(const BlobContainer& container);
// Refuses bytes left over and containers whose blobs mix kinds.
std::expected<BlobContainer, BlobError> decode_blob_container(ByteView bytes);

void write_blob_reference(Writer& w, const BlobReference& ref);
BlobReference read_blob_reference(Reader& r);
Bytes encode_blob_reference(const BlobReference& ref);
std::expected<BlobReference, BlobError> decode_blob_reference(ByteView bytes);

// A list of root ids, bare (no version byte).
Bytes encode_lineage_chain(const std::vector<RootId>& chain);
std::expected<std::vector<RootId>, BlobError> decode_lineage_chain(ByteView bytes);

}  // namespace tovel::sync_protocol
