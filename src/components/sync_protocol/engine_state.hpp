#pragma once
// The engine-state blob: a page's whole replicated state (an engine snapshot) as one blob, used
// for compactions and for a page's checkpoint in the local store. Version 2 is written; version
// 1 (no trash frontiers, older buffered ops, no touches) is still read. A decoded state is
// validated before an engine loads or resumes from it.

#include <cstdint>
#include <expected>

#include "components/sync_engine/snapshot.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "components/sync_protocol/errors.hpp"

namespace tovel::sync_protocol {

inline constexpr std::uint8_t kEngineStateVersion = 2;
inline constexpr std::uint8_t kEngineStateLegacyVersion = 1;

Bytes encode_compaction_blob(const sync_engine::EngineSnapshot& snapshot);
// Bytes left after the last member are ignored. The snapshot's from_v2 says which version it
// came from.
std::expected<sync_engine::EngineSnapshot, BlobError> decode_compaction_state(ByteView blob);

// Everything the engine relies on but does not check itself: numeric bounds, orders, parent-
// closed texts, element ids unique across the whole page, buffered ops that were applied.
std::expected<void, PayloadError> validate_engine_state(const sync_engine::EngineSnapshot& snapshot);

}  // namespace tovel::sync_protocol
