#pragma once
// One asset of a synced vault as its `sync_assets` row: the register half (what the relay's asset
// register says) beside the local half (what this device's disk says), with the device's own
// bookkeeping. Every read and write of the table goes through the one column list below, so a
// column's index is the same in every statement.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

using sync_protocol::ActorId;
using sync_protocol::AssetId;
using sync_protocol::AssetRevision;
using sync_protocol::Hash;
using sync_protocol::Nonce;
using Seal = std::array<std::uint8_t, 16>;

// The relay's reference to an asset's sealed bytes.
struct AssetBlobRef {
  Seal seal{};
  std::uint64_t total_len = 0;  // the length of the sealed bytes
  Nonce nonce{};
  friend bool operator==(const AssetBlobRef&, const AssetBlobRef&) = default;
};

// The last version whose upload committed, kept by the relay beside an entry without bytes yet.
struct KeptSlot {
  AssetRevision revision;
  AssetBlobRef blob;
  friend bool operator==(const KeptSlot&, const KeptSlot&) = default;
};

struct RegisterHalf {
  AssetRevision revision;
  std::string reg_path;
  Hash reg_hash{};
  std::uint64_t reg_size = 0;
  bool tombstone = false;
  std::optional<AssetBlobRef> blob;  // absent while the entry has no uploaded bytes
  std::optional<KeptSlot> kept;
  friend bool operator==(const RegisterHalf&, const RegisterHalf&) = default;
};

struct LocalHalf {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::optional<Hash> hash;  // once computed
  friend bool operator==(const LocalHalf&, const LocalHalf&) = default;
};

// Why an asset stays local-only or why its transfer failed.
enum class AssetCause : std::uint8_t { TooLarge, PathTooLong, Quota, TransferFailed };

std::string_view asset_cause_label(AssetCause cause);
// Exact, case-sensitive; any other text is no cause.
std::optional<AssetCause> asset_cause_from_label(std::string_view label);

struct AssetRow {
  AssetId asset{};
  std::string path;  // where the file is or last was; several rows may share it
  std::optional<RegisterHalf> register_half;
  std::optional<LocalHalf> local;
  std::optional<AssetRevision> materialised;  // the revision whose bytes this device last wrote
  bool restore = false;
  std::optional<AssetCause> cause;
  // The hash of a predecessor file kept at the path while a newer revision is still missing.
  std::optional<Hash> held_hash;
  friend bool operator==(const AssetRow&, const AssetRow&) = default;
};

// The 24 columns of every asset read and write, in their one order.
inline constexpr std::array<std::string_view, 24> kAssetColumnNames{
    "asset", "path", "rev_counter", "rev_actor",
    "reg_path", "reg_hash", "reg_size", "tombstone",
    "blob_seal", "blob_total_len", "blob_nonce", "local_size",
    "local_mtime_ms", "local_hash", "mat_counter", "mat_actor",
    "restore", "cause", "held_hash", "kept_counter",
    "kept_actor", "kept_seal", "kept_total_len", "kept_nonce",
};
inline constexpr std::string_view ASSET_COLUMNS =
    "asset, path, rev_counter, rev_actor, reg_path, reg_hash, reg_size, tombstone, blob_seal, blob_total_len, "
    "blob_nonce, local_size, local_mtime_ms, local_hash, mat_counter, mat_actor, restore, cause, held_hash, "
    "kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce";

// One result row over ASSET_COLUMNS, each column with its storage type and nothing checked yet.
struct AssetColumns {
  Bytes asset;
  std::string path;
  std::optional<std::int64_t> rev_counter;
  std::optional<std::int64_t> rev_actor;
  std::optional<std::string> reg_path;
  std::optional<Bytes> reg_hash;
  std::optional<std::int64_t> reg_size;
  std::int64_t tombstone = 0;
  std::optional<Bytes> blob_seal;
  std::optional<std::int64_t> blob_total_len;
  std::optional<Bytes> blob_nonce;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime_ms;
  std::optional<Bytes> local_hash;
  std::optional<std::int64_t> mat_counter;
  std::optional<std::int64_t> mat_actor;
  std::int64_t restore = 0;
  std::optional<std::string> cause;
  std::optional<Bytes> held_hash;
  std::optional<std::int64_t> kept_counter;
  std::optional<std::int64_t> kept_actor;
  std::optional<Bytes> kept_seal;
  std::optional<std::int64_t> kept_total_len;
  std::optional<Bytes> kept_nonce;
};

// The field checks, each failing with its `Sync` sentence ("corrupt asset id in sync.db", "...hash...",
// "...seal...", "...nonce...").
Result<AssetId> asset_id_from_blob(std::span<const std::uint8_t> bytes);
Result<Hash> hash_from_blob(std::span<const std::uint8_t> bytes);
Result<Seal> seal_from_blob(std::span<const std::uint8_t> bytes);
Result<Nonce> nonce_from_blob(std::span<const std::uint8_t> bytes);

// A value of another storage type (or NULL in a required column, or text that is not UTF-8) is the
// SQLite layer's column error.
Result<AssetColumns> read_asset_columns(const sqlite::Statement& stmt);
// Incomplete groups of columns read as absent; malformed fixed-size values fail, the first in the
// order register hash, blob seal, blob nonce, kept seal, kept nonce, local hash, asset id, held hash.
Result<AssetRow> decode_asset_row(const AssetColumns& columns);

// Upserts the row on a connection the caller holds (inside its transaction): every column of an
// existing row is overwritten.
Result<void> store_asset_row(sqlite::Connection& conn, const AssetRow& row);

// A row with a register half is above one without; then the revision's counter, then its actor
// (unsigned), then the asset id bytes. The greatest row owns a contested path.
std::strong_ordering compare_asset_revisions(const AssetRow& a, const AssetRow& b);

// "SELECT <ASSET_COLUMNS> <rest>", formed once per statement text.
std::string select_asset_columns(std::string_view rest);

}  // namespace tovel::sync
