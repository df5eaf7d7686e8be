#pragma once
// The pieces of moving one asset's bytes that stand on their own: how the relay's answer to a
// part read is decoded, how a relay with no room marks the one asset (never the vault), and how
// a commit's verdict settles the upload and its session row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "components/sync_protocol/encoding.hpp"
#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The largest reply body a part read accepts.
inline constexpr std::size_t kAssetPartAnswerCap = 2'461'984;

struct AssetUploadOutcome {
  enum class Kind : std::uint8_t { Refused, Published, Lost, FileGone, Changed, Yielded };
  Kind kind = Kind::Published;
  std::optional<AssetCause> cause;  // Refused only
  friend bool operator==(const AssetUploadOutcome&, const AssetUploadOutcome&) = default;
};

// One answer to a part read: a part of the asked blob, or word that the relay holds other bytes
// for the asset (with the reference of what it holds, when it says).
struct AssetPart {
  Seal seal{};
  std::uint64_t offset = 0;
  std::uint64_t total_len = 0;
  sync_protocol::Bytes bytes;
  friend bool operator==(const AssetPart&, const AssetPart&) = default;
};
struct AssetOtherBytes {
  std::optional<AssetBlobRef> held;
  friend bool operator==(const AssetOtherBytes&, const AssetOtherBytes&) = default;
};
using AssetPartAnswer = std::variant<AssetPart, AssetOtherBytes>;

// Version 1 only; anything else, a field cut short, an over-long varint, trailing bytes or a body
// over the cap is the relay client's unreadable-reply error. A part's length is checked against
// the bytes left before anything is reserved.
std::expected<AssetPartAnswer, AppError> decode_asset_part_answer(sync_protocol::ByteView body);
sync_protocol::Bytes encode_asset_part_answer(const AssetPartAnswer& answer);

// Whether the error, under any wrappers, is the relay's storage-full error; when it is, the
// warning that the asset (not the vault) fails is logged.
bool relay_has_no_room(const AppError& error, std::string_view vault, const AssetId& asset);

// A step's result with the relay's storage-full error turned into "no room" (an empty optional).
template <class T>
std::expected<std::optional<T>, AppError> map_relay_no_room(std::expected<T, AppError> result, std::string_view vault,
                                                            const AssetId& asset) {
  if (result) return std::optional<T>(std::move(*result));
  if (relay_has_no_room(result.error(), vault, asset)) return std::optional<T>();
  return std::unexpected(std::move(result.error()));
}

// "committed" and "replayed" publish and keep the session row (the lane drops it once the row is
// stored); every other verdict drops the session first.
Result<AssetUploadOutcome> settle_commit_outcome(SyncDb& db, std::string_view vault, const AssetId& asset,
                                                 AssetCommitOutcome outcome);

}  // namespace tovel::sync
