#pragma once
// Shared page-history records and sealed history blobs.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kHistoryRecordVersion = 1;
inline constexpr std::uint8_t kSealedHistoryVersion = 1;
// The page history's revision kinds are numbered 0 to 6.
inline constexpr std::uint32_t kRevisionKindCount = 7;
inline constexpr std::string_view kHistoryPageLabel = "tovel-history-page-v1";

struct HistoryContent {
  struct Inline {
    Bytes bytes;
    bool utf8 = false;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  struct Blob {
    std::uint64_t length = 0;
    Hash sha256{};  // of the plain bytes
    bool utf8 = false;
    Nonce nonce{};  // the blob's seal nonce
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  std::variant<Inline, Blob, None> value = None{};
  friend bool operator==(const HistoryContent&, const HistoryContent&) = default;
};

struct HistoryProvenance {
  struct Observed {
    friend bool operator==(const Observed&, const Observed&) = default;
  };
  struct Restore {
    PageId source_page{};
    ActorId source_actor = 0;
    std::uint64_t source_seq = 0;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  struct Recovery {
    friend bool operator==(const Recovery&, const Recovery&) = default;
  };
  std::variant<Observed, Restore, Recovery> value = Observed{};
  friend bool operator==(const HistoryProvenance&, const HistoryProvenance&) = default;
};

struct HistoryRevision {
  PageId page{};
  std::string path;
  std::uint32_t revision_kind = 0;  // index of the page history's revision kind, 0 to 6
  std::vector<ActorId> actors;
  HistoryProvenance provenance;
  HistoryContent content;
  friend bool operator==(const HistoryRevision&, const HistoryRevision&) = default;
};

struct HistoryBind {
  PageId page{};        // the shared history page
  Id16 generation{};
  PageId sync_page{};   // the sync page tied to that history page in that generation
  friend bool operator==(const HistoryBind&, const HistoryBind&) = default;
};

struct HistoryCheckpoint {
  Id16 checkpoint{};
  PageId page{};
  std::uint64_t at_ms = 0;
  HistoryContent content;
  std::optional<std::string> label;
  friend bool operator==(const HistoryCheckpoint&, const HistoryCheckpoint&) = default;
};

struct HistoryForget {
  PageId page{};
  friend bool operator==(const HistoryForget&, const HistoryForget&) = default;
};

struct HistoryRecord {
  std::uint64_t minted_at_ms = 0;
  std::variant<HistoryRevision, HistoryBind, HistoryCheckpoint, HistoryForget> body = HistoryForget{};
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

struct SealedHistory {
  Nonce nonce{};
  Bytes sealed;
  friend bool operator==(const SealedHistory&, const SealedHistory&) = default;
};

Bytes encode_history_record(const HistoryRecord& record);
// Bytes left over after the record are refused.
std::expected<HistoryRecord, BlobError> decode_history_record(ByteView bytes);

Bytes encode_sealed_history(const SealedHistory& sealed);
std::expected<SealedHistory, BlobError> decode_sealed_history(ByteView bytes);

// The id under which a sync page's history travels on the shared plane.
PageId derive_history_page_id(const Id16& generation, const PageId& page);

}  // namespace tovel::sync_protocol
