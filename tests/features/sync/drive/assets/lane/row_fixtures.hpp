#pragma once
// Asset rows for the tables of the row predicates and the asset status: one row at "assets/a.png"
// built from the bytes its register names and the bytes its file holds, changed case by case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_rows.hpp"

namespace tovel::sync_testing {

inline sync::Hash hash_of(std::string_view text) { return sync_protocol::Sha256().update(text).finish(); }

inline sync::AssetBlobRef blob_ref(std::uint8_t fill) {
  sync::AssetBlobRef ref;
  ref.seal.fill(fill);
  ref.total_len = 100 + fill;
  ref.nonce.fill(fill);
  return ref;
}

// Without a register half when `reg` is none, without a local half when `local` is none; the
// register has no committed bytes.
inline sync::AssetRow asset_row(std::optional<std::string> reg, std::optional<std::string> local,
                                sync::AssetRevision revision, std::uint8_t id = 1) {
  sync::AssetRow r;
  r.asset.fill(id);
  r.path = "assets/a.png";
  if (reg) {
    r.register_half = sync::RegisterHalf{.revision = revision, .reg_path = r.path, .reg_hash = hash_of(*reg),
                                         .reg_size = reg->size(), .tombstone = false, .blob = std::nullopt,
                                         .kept = std::nullopt};
  }
  if (local) r.local = sync::LocalHalf{local->size(), 1000, hash_of(*local)};
  return r;
}

template <class F>
sync::AssetRow with(sync::AssetRow r, F&& change) {
  change(r);
  return r;
}

}  // namespace tovel::sync_testing
