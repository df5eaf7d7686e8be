#pragma once
// What this device holds of the registry stream and of every page, for the heartbeat and the
// frontier check: the applied frontier with this device's own entry set to the highest own seq
// that is still stored or that the GC checkpoint covers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/types.hpp"

namespace tovel::sync {

// Sets `vector`'s entry for `actor` to the larger of the highest stored own seq and the cut's
// entry, replacing what was there, unless both are 0 (then the vector is unchanged). A cut that
// does not decode fails with "decode gc cut: <fault>" and leaves the vector alone.
Result<void> decode_gc_cut(VersionVector& vector, std::uint64_t actor, std::optional<std::uint64_t> highest_own_seq,
                           const std::optional<Bytes>& cut);

// The holding vector of the registry stream ("decode registry frontier: <fault>" for a bad blob).
Result<VersionVector> page_digest_inputs(SyncDb& db, std::string_view vault, std::uint64_t actor);

// Every page with a frontier, an own frame or a GC checkpoint, with its holding vector ("decode
// page frontier: <fault>" for a bad blob). The registry stream is listed too when it has any.
Result<std::map<PageId, VersionVector>> report_pages(SyncDb& db, std::string_view vault, std::uint64_t actor);

}  // namespace tovel::sync
