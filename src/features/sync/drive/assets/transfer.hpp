#pragma once
// Moving one asset's bytes between this device and the relay: uploads sealed in parts through a
// durable session that a restart resumes under the same nonce and token (sending again only the
// parts not yet recorded), fetches read part by
// part against the reference asked for, both stopping between parts on the pass's budget; a relay
// with no room marks the one asset, never the vault.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include <filesystem>
#include <string>

#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/assets/moving.hpp"
#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/db/asset_rows.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/assets/store_batch.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Uploads send sealed bytes in parts of at most this many bytes.
inline constexpr std::size_t kAssetPartSize = 1'032'192;
// Bytes an upload run sends between two writes of its held store changes: what a crash can make
// the next pass send again.
inline constexpr std::uint64_t kAssetStoreSpan = 8 * kAssetPartSize;
// Bytes one pass of the asset lane moves before it yields to the next round.
inline constexpr std::uint64_t kAssetPassByteLimit = 33'554'431;

// The round as the asset transfers see it: the relay calls' context (whose round clock carries the
// round's time limit) and the bytes this pass has moved.
struct AssetRoundContext {
  RelayVaultContext& relay;
  std::uint64_t pass_bytes = 0;
};
// True once the pass moved its byte limit or the round ran out of time.
bool transfer_budget_spent(const AssetRoundContext& round);

// One asset to upload, as the register names it.
struct AssetUpload {
  std::string vault;  // local vault id
  sync_protocol::VaultId sync_id{};
  sync_protocol::KeyView asset_key;
  AssetId asset{};
  AssetRevision revision;
  std::filesystem::path root;
  std::string path;  // vault-relative
  std::uint64_t expected_size = 0;
  Hash reg_hash{};
};

// Where an upload reports: its transfer guard and the pass's tally, and the nonce source of new
// sessions.
struct AssetUploadSinks {
  AssetTransferGuard& guard;
  TransferTally& tally;
  sync_protocol::RandomBytes& random;
};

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

// Stopped between parts on the budget; the session row is durable.
struct AssetPartsYielded {
  friend bool operator==(const AssetPartsYielded&, const AssetPartsYielded&) = default;
};
// The session token once every part is stored, or yielded.
using AssetPartsResult = std::variant<std::string, AssetPartsYielded>;

// The relay calls of one upload: a session opened for the sealed bytes (its token), and one part
// sent at its offset.
std::expected<std::string, AppError> open_asset_session(RelayVaultContext& context, const AssetUpload& upload,
                                                        std::uint64_t total_len, const Hash& sealed_hash,
                                                        const Nonce& nonce);
std::expected<void, AppError> put_asset_part(RelayVaultContext& context, const AssetUpload& upload,
                                             std::string_view token, std::uint64_t offset,
                                             sync_protocol::ByteView part);

// Seals the plaintext (under the stored nonce when a session of this revision and these bytes is
// resumed), opens a session when there is none, and sends the parts past the stored `sent`,
// recording `sent` after each. A 410 on a part is the relay client's expired-upload error.
std::expected<AssetPartsResult, AppError> upload_asset_parts(AssetRoundContext& round, SyncDb& db,
                                                             const AssetUpload& upload, sync_protocol::ByteView plaintext,
                                                             const AssetUploadSinks& sinks);
// The same, its session changes held in `store` (written when the store's span or its owner says).
std::expected<AssetPartsResult, AppError> upload_asset_parts(AssetRoundContext& round, AssetStoreBatch& store,
                                                             const AssetUpload& upload, sync_protocol::ByteView plaintext,
                                                             const AssetUploadSinks& sinks);

// Reads, checks, sends and commits one asset's bytes. A covered session of the same revision
// commits without reading the file; an expired session is opened again once in the same call.
Result<AssetUploadOutcome> upload_asset(AssetRoundContext& round, SyncDb& db, const AssetUpload& upload,
                                        const AssetUploadSinks& sinks);
Result<AssetUploadOutcome> upload_asset(AssetRoundContext& round, AssetStoreBatch& store, const AssetUpload& upload,
                                        const AssetUploadSinks& sinks);

// The largest sealed length a fetch accepts: the byte cap and the seal's tag.
inline constexpr std::uint64_t kAssetCiphertextCap = 26'214'416;

// One revision's committed bytes to fetch.
struct AssetFetch {
  sync_protocol::VaultId sync_id{};
  sync_protocol::KeyView asset_key;
  AssetId asset{};
  AssetRevision revision;
  AssetBlobRef blob;
};

struct AssetFetchOutcome {
  enum class Kind : std::uint8_t { Bytes, Mismatch, Yielded };
  Kind kind = Kind::Bytes;
  sync_protocol::Bytes plaintext;  // Bytes only
};

// Reads the sealed bytes part by part, each checked against the reference asked for, and opens
// them. Nothing partial is kept: a yield or a failure drops what was read.
Result<AssetFetchOutcome> fetch_asset_parts(AssetRoundContext& round, const AssetFetch& fetch,
                                            AssetTransferGuard& guard, TransferTally& tally);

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
Result<AssetUploadOutcome> settle_commit_outcome(AssetStoreBatch& store, const AssetId& asset,
                                                 AssetCommitOutcome outcome);

}  // namespace tovel::sync
