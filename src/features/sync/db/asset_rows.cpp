#include "features/sync/db/asset_rows.hpp"

#include <algorithm>

#include "features/sync/db/column_reads.hpp"
#include "features/sync/db/statements.hpp"

namespace tovel::sync {
namespace {

using detail::fail;
using detail::Null;
using detail::Value;
using sqlite::from_stored;
using sqlite::to_stored;

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(std::span<const std::uint8_t> bytes, std::string_view what) {
  if (bytes.size() != N) {
    return fail<std::array<std::uint8_t, N>>(AppError::sync("corrupt asset " + std::string(what) + " in sync.db"));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string upsert_statement() {
  std::string sql = "INSERT INTO sync_assets (" + std::string(ASSET_COLUMNS) + ")\n    VALUES (";
  for (std::size_t i = 1; i <= kAssetColumnNames.size(); ++i) {
    sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  }
  sql += ")\n    ON CONFLICT(asset) DO UPDATE SET ";
  for (std::size_t i = 1; i < kAssetColumnNames.size(); ++i) {
    const std::string name(kAssetColumnNames[i]);
    sql += (i > 1 ? ", " : "") + name + " = excluded." + name;
  }
  return sql;
}

Value int_or_null(const std::optional<std::uint64_t>& value) {
  if (!value) return Null{};
  return to_stored(*value);
}

template <std::size_t N>
Value blob_or_null(const std::optional<std::array<std::uint8_t, N>>& value) {
  if (!value) return Null{};
  return std::span<const std::uint8_t>(*value);
}

Value text_or_null(const std::optional<std::string_view>& value) {
  if (!value) return Null{};
  return *value;
}

template <class T, class F>
auto field_of(const std::optional<T>& value, F&& f) -> std::optional<std::invoke_result_t<F&, const T&>> {
  if (!value) return std::nullopt;
  return f(*value);
}

}  // namespace

std::string_view asset_cause_label(AssetCause cause) {
  switch (cause) {
    case AssetCause::TooLarge:
      return "too-large";
    case AssetCause::PathTooLong:
      return "path-too-long";
    case AssetCause::Quota:
      return "quota";
    case AssetCause::TransferFailed:
      return "transfer-failed";
  }
  return "transfer-failed";
}

std::optional<AssetCause> asset_cause_from_label(std::string_view label) {
  for (AssetCause cause : {AssetCause::TooLarge, AssetCause::PathTooLong, AssetCause::Quota, AssetCause::TransferFailed}) {
    if (label == asset_cause_label(cause)) return cause;
  }
  return std::nullopt;
}

Result<AssetId> asset_id_from_blob(std::span<const std::uint8_t> bytes) { return fixed<16>(bytes, "id"); }
Result<Hash> hash_from_blob(std::span<const std::uint8_t> bytes) { return fixed<32>(bytes, "hash"); }
Result<Seal> seal_from_blob(std::span<const std::uint8_t> bytes) { return fixed<16>(bytes, "seal"); }
Result<Nonce> nonce_from_blob(std::span<const std::uint8_t> bytes) { return fixed<24>(bytes, "nonce"); }

Result<AssetColumns> read_asset_columns(const sqlite::Statement& stmt) {
  AssetColumns c;
  std::optional<AppError> error;
  int index = 0;
  // Each reader takes the next column; after the first failure the rest are skipped.
  auto take = [&](auto reader, auto& into) {
    const int at = index++;
    if (error) return;
    auto value = reader(stmt, at, kAssetColumnNames[static_cast<std::size_t>(at)]);
    if (!value) {
      error = std::move(value.error());
      return;
    }
    into = std::move(*value);
  };
  const auto blob = detail::blob_column;
  const auto text = detail::text_column;
  const auto integer = detail::int_column;
  const auto opt_blob = detail::optional_blob_column;
  const auto opt_text = detail::optional_text_column;
  const auto opt_int = detail::optional_int_column;
  take(blob, c.asset);
  take(text, c.path);
  take(opt_int, c.rev_counter);
  take(opt_int, c.rev_actor);
  take(opt_text, c.reg_path);
  take(opt_blob, c.reg_hash);
  take(opt_int, c.reg_size);
  take(integer, c.tombstone);
  take(opt_blob, c.blob_seal);
  take(opt_int, c.blob_total_len);
  take(opt_blob, c.blob_nonce);
  take(opt_int, c.local_size);
  take(opt_int, c.local_mtime_ms);
  take(opt_blob, c.local_hash);
  take(opt_int, c.mat_counter);
  take(opt_int, c.mat_actor);
  take(integer, c.restore);
  take(opt_text, c.cause);
  take(opt_blob, c.held_hash);
  take(opt_int, c.kept_counter);
  take(opt_int, c.kept_actor);
  take(opt_blob, c.kept_seal);
  take(opt_int, c.kept_total_len);
  take(opt_blob, c.kept_nonce);
  if (error) return fail<AssetColumns>(std::move(*error));
  return c;
}

Result<AssetRow> decode_asset_row(const AssetColumns& c) {
  AssetRow row;
  row.path = c.path;

  if (c.rev_counter && c.rev_actor && c.reg_path && c.reg_hash && c.reg_size) {
    RegisterHalf reg;
    reg.revision = AssetRevision{from_stored(*c.rev_counter), from_stored(*c.rev_actor)};
    reg.reg_path = *c.reg_path;
    auto hash = hash_from_blob(*c.reg_hash);
    if (!hash) return fail<AssetRow>(std::move(hash.error()));
    reg.reg_hash = *hash;
    reg.reg_size = from_stored(*c.reg_size);
    reg.tombstone = c.tombstone != 0;
    if (c.blob_total_len && c.blob_seal && c.blob_nonce) {
      auto seal = seal_from_blob(*c.blob_seal);
      if (!seal) return fail<AssetRow>(std::move(seal.error()));
      auto nonce = nonce_from_blob(*c.blob_nonce);
      if (!nonce) return fail<AssetRow>(std::move(nonce.error()));
      reg.blob = AssetBlobRef{*seal, from_stored(*c.blob_total_len), *nonce};
    }
    if (c.kept_counter && c.kept_actor && c.kept_seal && c.kept_total_len && c.kept_nonce) {
      auto seal = seal_from_blob(*c.kept_seal);
      if (!seal) return fail<AssetRow>(std::move(seal.error()));
      auto nonce = nonce_from_blob(*c.kept_nonce);
      if (!nonce) return fail<AssetRow>(std::move(nonce.error()));
      reg.kept = KeptSlot{AssetRevision{from_stored(*c.kept_counter), from_stored(*c.kept_actor)},
                          AssetBlobRef{*seal, from_stored(*c.kept_total_len), *nonce}};
    }
    row.register_half = std::move(reg);
  }

  if (c.local_size && c.local_mtime_ms) {
    LocalHalf local{from_stored(*c.local_size), from_stored(*c.local_mtime_ms), std::nullopt};
    if (c.local_hash) {
      auto hash = hash_from_blob(*c.local_hash);
      if (!hash) return fail<AssetRow>(std::move(hash.error()));
      local.hash = *hash;
    }
    row.local = local;
  }

  if (c.mat_counter && c.mat_actor) {
    row.materialised = AssetRevision{from_stored(*c.mat_counter), from_stored(*c.mat_actor)};
  }

  auto asset = asset_id_from_blob(c.asset);
  if (!asset) return fail<AssetRow>(std::move(asset.error()));
  row.asset = *asset;

  if (c.held_hash) {
    auto held = hash_from_blob(*c.held_hash);
    if (!held) return fail<AssetRow>(std::move(held.error()));
    row.held_hash = *held;
  }

  row.restore = c.restore != 0;
  if (c.cause) row.cause = asset_cause_from_label(*c.cause);
  return row;
}

Result<void> store_asset_row(sqlite::Connection& conn, const AssetRow& row) {
  static const std::string kUpsert = upsert_statement();
  const auto& reg = row.register_half;
  const std::optional<AssetBlobRef> blob = reg ? reg->blob : std::nullopt;
  const std::optional<KeptSlot> kept = reg ? reg->kept : std::nullopt;
  const std::optional<Hash> local_hash = row.local ? row.local->hash : std::nullopt;
  const std::optional<std::string_view> cause = field_of(row.cause, asset_cause_label);
  return detail::execute(
      conn, kUpsert,
      {
          std::span<const std::uint8_t>(row.asset),
          std::string_view(row.path),
          int_or_null(field_of(reg, [](const RegisterHalf& r) { return r.revision.counter; })),
          int_or_null(field_of(reg, [](const RegisterHalf& r) { return r.revision.actor; })),
          text_or_null(field_of(reg, [](const RegisterHalf& r) { return std::string_view(r.reg_path); })),
          blob_or_null(field_of(reg, [](const RegisterHalf& r) { return r.reg_hash; })),
          int_or_null(field_of(reg, [](const RegisterHalf& r) { return r.reg_size; })),
          std::int64_t{reg && reg->tombstone ? 1 : 0},
          blob_or_null(field_of(blob, [](const AssetBlobRef& b) { return b.seal; })),
          int_or_null(field_of(blob, [](const AssetBlobRef& b) { return b.total_len; })),
          blob_or_null(field_of(blob, [](const AssetBlobRef& b) { return b.nonce; })),
          int_or_null(field_of(row.local, [](const LocalHalf& l) { return l.size; })),
          int_or_null(field_of(row.local, [](const LocalHalf& l) { return l.mtime_ms; })),
          blob_or_null(local_hash),
          int_or_null(field_of(row.materialised, [](const AssetRevision& r) { return r.counter; })),
          int_or_null(field_of(row.materialised, [](const AssetRevision& r) { return r.actor; })),
          std::int64_t{row.restore ? 1 : 0},
          text_or_null(cause),
          blob_or_null(row.held_hash),
          int_or_null(field_of(kept, [](const KeptSlot& k) { return k.revision.counter; })),
          int_or_null(field_of(kept, [](const KeptSlot& k) { return k.revision.actor; })),
          blob_or_null(field_of(kept, [](const KeptSlot& k) { return k.blob.seal; })),
          int_or_null(field_of(kept, [](const KeptSlot& k) { return k.blob.total_len; })),
          blob_or_null(field_of(kept, [](const KeptSlot& k) { return k.blob.nonce; })),
      });
}

std::strong_ordering compare_asset_revisions(const AssetRow& a, const AssetRow& b) {
  const bool a_reg = a.register_half.has_value();
  const bool b_reg = b.register_half.has_value();
  if (a_reg != b_reg) return a_reg <=> b_reg;
  if (a_reg) {
    const AssetRevision& ra = a.register_half->revision;
    const AssetRevision& rb = b.register_half->revision;
    if (auto c = ra.counter <=> rb.counter; c != 0) return c;
    if (auto c = ra.actor <=> rb.actor; c != 0) return c;
  }
  return a.asset <=> b.asset;
}

std::string select_asset_columns(std::string_view rest) {
  return "SELECT " + std::string(ASSET_COLUMNS) + " " + std::string(rest);
}

}  // namespace tovel::sync
