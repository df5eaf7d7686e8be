#pragma once
// What one asset row owes, judged from the row alone: whether its local bytes still need a register
// entry, whether this device still owes the relay the bytes of its own entry, and which committed
// bytes it would fetch. The asset lane acts on these and the asset status reports them, so both
// read the same rules.

#include <optional>

#include "features/sync/db/asset_rows.hpp"

namespace tovel::sync {

// A predecessor kept at the path while a newer live revision of the same path is not yet fetched:
// the held hash is the file's hash and differs from the register's.
bool holding(const AssetRow& row);

// Hashed local bytes that the register does not describe (no entry, a tombstone, or another hash,
// size or path), unless the row is holding its predecessor.
bool owes_publish(const AssetRow& row);

// This device's own live entry without committed bytes, whose file holds exactly the registered
// bytes, and whose revision this device has not yet committed.
bool owes_upload(const AssetRow& row, ActorId device_actor);

// The committed bytes a fetch asks for: the current revision's (with the register's hash), or the
// kept slot of an earlier revision while the current one has no bytes yet (no hash known).
struct FetchTarget {
  AssetRevision revision;
  AssetBlobRef blob;
  std::optional<Hash> hash;
  bool kept = false;
  friend bool operator==(const FetchTarget&, const FetchTarget&) = default;
};
std::optional<FetchTarget> fetch_target(const AssetRow& row);

// A target exists and this device never wrote the bytes, was asked to restore them, or is holding.
bool wants_fetch(const AssetRow& row);

}  // namespace tovel::sync
