// What the history blob endpoints answer besides success: the relay's refusal body (409 or 507),
// the upload commit's outcome, and the binary frame in which a blob is read back piece by piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/ids.hpp"

namespace tovel::sync {

inline constexpr std::size_t kHistoryFrameCap = 2'461'984;

struct HistoryBlobRefusal {
  enum class Kind : std::uint8_t {
    UnboundVault,
    BlobNamed,
    BlobDiffers,
    PartConflict,
    Quota,
    Capped,
    StagedCap,
    ResetWindow,
    Other,
  };
  Kind kind = Kind::Other;
  std::string sentence;  // cut to 256 bytes
  friend bool operator==(const HistoryBlobRefusal&, const HistoryBlobRefusal&) = default;
};

struct HistoryCommitOutcome {
  enum class Kind : std::uint8_t { Committed, MissingParts, HashMismatch, Refused, Replayed, Other };
  Kind kind = Kind::Committed;
  std::string sentence;  // Other only
  friend bool operator==(const HistoryCommitOutcome&, const HistoryCommitOutcome&) = default;
};

struct HistoryFrame {
  enum class Kind : std::uint8_t { Piece, NoPiece };
  Kind kind = Kind::NoPiece;
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  sync_protocol::Nonce nonce{};
  sync_protocol::Bytes bytes;
  friend bool operator==(const HistoryFrame&, const HistoryFrame&) = default;
};

// A JSON object with a known `kind` and a `sentence`; none for anything else.
std::optional<HistoryBlobRefusal> read_history_blob_refusal(std::string_view body);
// None for anything but one of the outcome forms.
std::optional<HistoryCommitOutcome> read_history_commit_outcome(std::string_view body);
// None for anything but exactly one frame.
std::optional<HistoryFrame> decode_history_frame(sync_protocol::ByteView body);

}  // namespace tovel::sync
