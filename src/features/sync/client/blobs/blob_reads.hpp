// Page blobs coming back from the relay: many named by their seals in one request, one large blob
// fetched part by part and checked against the reference it was asked under, and the purge of a
// page. The read and part answers are the protocol's compact binary encoding, read whole or refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "features/sync/client/blobs/vault_operation.hpp"

namespace tovel::sync {

inline constexpr std::size_t kBlobReadsCap = 4'722'720;
inline constexpr std::size_t kBlobPartCap = 2'461'984;

using BlobRef = sync_protocol::BlobReference;
using Seal16 = sync_protocol::Id16;

struct BlobReadRef {
  PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  Seal16 seal{};
};

struct BlobReadOutcome {
  enum class Kind : std::uint8_t { Inline = 0, Replaced = 1, Ranged = 2, CutShort = 3 };
  Kind kind = Kind::CutShort;
  // Inline
  Seal16 seal{};
  sync_protocol::Nonce nonce{};
  std::optional<VersionVector> cut;
  Bytes bytes;
  // Replaced (perhaps none) and Ranged (always)
  std::optional<BlobRef> ref;
  friend bool operator==(const BlobReadOutcome&, const BlobReadOutcome&) = default;
};

struct BlobReadResult {
  PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  BlobReadOutcome outcome;
  friend bool operator==(const BlobReadResult&, const BlobReadResult&) = default;
};

struct BlobPartReply {
  enum class Kind : std::uint8_t { Part = 0, Replaced = 1 };
  Kind kind = Kind::Part;
  Seal16 seal{};
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  Bytes bytes;
  std::optional<BlobRef> replaced_by;
  friend bool operator==(const BlobPartReply&, const BlobPartReply&) = default;
};

struct FetchedPageBlob {
  Bytes bytes;
  Seal16 seal{};
  sync_protocol::Nonce nonce{};
  std::optional<VersionVector> cut;
};
// The relay replaced the blob while it was being fetched; perhaps with a newer one.
struct BlobReplaced {
  std::optional<BlobRef> by;
};
using BlobDownload = std::variant<FetchedPageBlob, BlobReplaced>;

// The binary answers; none for anything but exactly one well-formed value.
std::optional<std::vector<BlobReadResult>> decode_blob_read_reply(sync_protocol::ByteView body);
std::optional<BlobPartReply> decode_blob_part_reply(sync_protocol::ByteView body);

std::expected<std::vector<BlobReadResult>, AppError> post_blob_reads(RelayVaultContext& context, const VaultId& vault,
                                                                     std::span<const BlobReadRef> refs);

std::expected<BlobDownload, AppError> get_blob_part(RelayVaultContext& context, const VaultId& vault,
                                                    const PageId& page, const BlobRef& ref);

// Any 2xx is purged. `pacing` is the tests' way to record pauses instead of sleeping.
std::expected<void, AppError> relay_purge_page(RelayClient& client, const VaultId& vault,
                                               const std::optional<RootId>& root,
                                               std::span<const std::uint8_t, 32> write_capability, const PageId& page,
                                               RelayPacing pacing = {});

}  // namespace tovel::sync
