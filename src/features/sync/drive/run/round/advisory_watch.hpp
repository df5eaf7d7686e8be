// The advisory frontier watch: a digest of the vault's confirmed coordinates, kept with the time and
// the frame count at which it last changed and the frame count now, so that a relay whose advisory
// frontier stops moving while frames pile up can be noticed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "features/sync/db/sync_db.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// FNV-1a 64 of the bytes; the empty input gives the offset basis.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// Digests `sync_confirmed` and counts `sync_frames`, then upserts row 0: `since_ms` and
// `frames_since` move only when the digest changed, `frames_now` on every observation.
Result<void> observe_advisory_watch(SyncDb& sync_db, std::string_view local_id, const Clock& clock);

}  // namespace tovel::sync
