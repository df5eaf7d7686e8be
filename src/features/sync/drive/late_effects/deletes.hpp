// Peer deletes and self-tombstones: every stored tombstone settles the file at its path. A file
// already gone has its history retired; this device's own tombstone contradicted by a present file
// is revoked; a peer's tombstone loses to local edits the relay has not confirmed; otherwise the
// file's bytes are published as the page's last edit and, when the file is still those bytes
// under the write lock, it goes to the trash.
#pragma once

#include <cstdint>
#include <string_view>

#include "features/sync/drive/late_effects/scope.hpp"

namespace tovel::sync {

// One turn over the stored registers in path order. A register that does not decode ends the pass
// at its path ("corrupt local register for <path>: <codec text>"); those before it were handled.
Result<void> apply_peer_deletes(LateEffectsScope& scope, std::uint64_t registry_at, LateEffects& accumulator);

// Replaces a tombstone stored at `path` with a live register for the same page, clocked above it
// and stamped by `actor` at `now_ms`; nothing is sealed or pushed. Whether it wrote: a live
// register or none is left as it is.
Result<bool> resurrect_page_register(SyncDb& db, std::string_view local_id, std::uint64_t actor, std::string_view path,
                                     std::uint64_t now_ms);

}  // namespace tovel::sync
