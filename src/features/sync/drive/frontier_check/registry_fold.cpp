/*
 * Rebuilds the registry from stored frames, stopping at the given coordinates and giving no
 * partial map on failure.
 */
#include "features/sync/drive/frontier_check/registry_fold.hpp"

#include "components/sync_protocol/envelope.hpp"
#include "features/sync/drive/registry/open.hpp"

namespace tovel::sync {

Result<RegistryMap> fold_registry_coordinates(SyncDb& db, std::string_view local_id, const VaultId& vault,
                                              KeyView key, const VersionVector& coordinates) {
  auto frames = db.page_frames(local_id, sync_protocol::kRegistryPageId);
  if (!frames) return std::unexpected(std::move(frames.error()));
  RegistryMap map;
  for (const StoredFrame& frame : *frames) {
    // With coordinates {A:3}, A's frame 3 is folded and its frame 4 is skipped. Skipping before
    // decoding means that an unreadable frame past the coordinates cannot fail the fold.
    if (frame.seq > coordinates.get(frame.actor).value_or(0)) continue;
    auto envelope = sync_protocol::Envelope::decode(frame.frame);
    if (!envelope) return std::unexpected(AppError::sync(envelope.error().message()));
    auto reg = open_registry_frame(key, vault, *envelope);
    if (!reg) {
      return std::unexpected(
          AppError::sync("stored registry frame unreadable on a coordinate fold: " + reg.error().message()));
    }
    map.insert_if_newer(std::move(*reg));
  }
  return map;
}

}  // namespace tovel::sync
