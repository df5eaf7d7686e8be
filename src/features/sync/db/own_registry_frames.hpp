#pragma once
// Reading back this device's own registry frames from the frame log, so that frames the relay
// lacks can be shipped again.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// Up to `limit` of the actor's registry frames with seq above `after`, in seq order, decoded. A
// row that does not decode fails the whole read with "corrupt stored registry frame: ...".
Result<std::vector<sync_protocol::Envelope>> read_own_registry_frames_after(SyncDb& db, std::string_view vault,
                                                                            std::uint64_t actor, std::uint64_t after,
                                                                            std::size_t limit);

}  // namespace tovel::sync
