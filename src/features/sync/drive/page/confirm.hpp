#pragma once
// Turning the relay's evidence of which own frames it holds into a page's confirmed mark: frames
// it covers leave the page's list of frames still to ship, and frames this device counted as
// shipped that the relay turns out to lack are queued again, for a page's op frames and for this
// device's registry frames.

#include <cstdint>
#include <string_view>

#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Own registry frames are read back and pushed this many at a time.
inline constexpr std::size_t kRegistryReshipChunk = 2048;

// Raises the confirmed mark to what the relay holds of the own frames that exist (never lowers
// it), releases the covered frames and stores a changed mark; once everything up to the last own
// frame is confirmed a reship mark is cleared. A store failure is returned with the change still
// pending, so that the next confirmation writes it.
Result<void> confirm_pushed_frames(PageState& page, SyncDb& db, std::string_view local_id,
                                   const VersionVector& server_vv);

// Arms (or keeps a lower) reship mark at the relay's seq for the own actor, and queues the own
// stored frames above the mark that the list lacks, in seq order.
Result<void> queue_own_frames_for_reship(PageState& page, SyncDb& db, std::string_view local_id,
                                         const VersionVector& relay_vv);

// Pushes again every own registry frame above the relay's seq for the device, 2048 at a time.
// Answers the registry position the last push was armed at.
Result<std::uint64_t> reship_registry_frames(const PushRegistryBatch& push, SyncDb& db, std::string_view local_id,
                                             ActorId actor, const VersionVector& registry_server_vv,
                                             std::uint64_t registry_at);

}  // namespace tovel::sync
