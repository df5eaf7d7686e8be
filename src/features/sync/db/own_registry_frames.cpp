/*
 * Reads one actor's registry frames out of the frame log and decodes them in order, ending at the
 * first stored row that does not decode.
 */
#include "features/sync/db/own_registry_frames.hpp"

#include <limits>
#include <string>

namespace tovel::sync {

Result<std::vector<sync_protocol::Envelope>> read_own_registry_frames_after(SyncDb& db, std::string_view vault,
                                                                            std::uint64_t actor, std::uint64_t after,
                                                                            std::size_t limit) {
  // The query takes a signed bound, and a larger size_t would turn negative in the cast. With a
  // 64-bit size_t, 2^64-1 is capped to 2^63-1.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  auto rows = db.frames_after(vault, sync_protocol::kRegistryPageId, actor, after, bound);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<sync_protocol::Envelope> frames;
  frames.reserve(rows->size());
  for (const Bytes& row : *rows) {
    auto envelope = sync_protocol::Envelope::decode(row);
    if (!envelope) return std::unexpected(AppError::sync("corrupt stored registry frame: " + envelope.error().message()));
    frames.push_back(std::move(*envelope));
  }
  return frames;
}

}  // namespace tovel::sync
