// The relay's binary answers to blob reads and blob parts, in the protocol's compact encoding:
// the format version 1, then the value, read whole or refused; a byte string's length is checked
// against the bytes left before anything is reserved.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "components/sync_protocol/blobs.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/version_vector.hpp"

namespace tovel::sync {

using sync_protocol::BlobKind;
using BlobRef = sync_protocol::BlobReference;
using Seal16 = sync_protocol::Id16;

struct BlobReadRef {
  sync_protocol::PageId page{};
  BlobKind kind = BlobKind::Snapshot;
  Seal16 seal{};
};

struct BlobReadOutcome {
  enum class Kind : std::uint8_t { Inline = 0, Replaced = 1, Ranged = 2, CutShort = 3 };
  Kind kind = Kind::CutShort;
  // Inline
  Seal16 seal{};
  sync_protocol::Nonce nonce{};
  std::optional<sync_protocol::VersionVector> cut;
  sync_protocol::Bytes bytes;
  // Replaced (perhaps none) and Ranged (always)
  std::optional<BlobRef> ref;
  friend bool operator==(const BlobReadOutcome&, const BlobReadOutcome&) = default;
};

struct BlobReadResult {
  sync_protocol::PageId page{};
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
  sync_protocol::Bytes bytes;
  std::optional<BlobRef> replaced_by;
  friend bool operator==(const BlobPartReply&, const BlobPartReply&) = default;
};

struct FetchedPageBlob {
  sync_protocol::Bytes bytes;
  Seal16 seal{};
  sync_protocol::Nonce nonce{};
  std::optional<sync_protocol::VersionVector> cut;
};
// The relay replaced the blob while it was being fetched; perhaps with a newer one.
struct BlobReplaced {
  std::optional<BlobRef> by;
};
using BlobDownload = std::variant<FetchedPageBlob, BlobReplaced>;

// The binary answers; none for anything but exactly one well-formed value.
std::optional<std::vector<BlobReadResult>> decode_blob_read_reply(sync_protocol::ByteView body);
std::optional<BlobPartReply> decode_blob_part_reply(sync_protocol::ByteView body);

}  // namespace tovel::sync
