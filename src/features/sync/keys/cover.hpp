#pragma once
// The cover sweep: every root this device can open brought under the recovery kit in force, so
// that the kit alone recovers each of the account's vaults. Local roots are finished one by one
// (published, row written, cache re-seeded), so a stopped sweep leaves each either covered or
// still behind; relay-only roots are checked against their record on every sweep.

#include <cstdint>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

struct CoverReport {
  std::uint32_t rewrapped = 0;
  std::uint32_t skipped = 0;  // roots that do not open under the account key and were not covered
  std::uint32_t already_covered = 0;
  friend bool operator==(const CoverReport&, const CoverReport&) = default;
};

// Takes the relay client's lock per relay request or publish, never across a local write.
Result<CoverReport> cover_roots_under_kit(sync_protocol::KeyView wrapping_key, AccountStore& store, SyncDb& sync,
                                          SharedRelayClient& shared, AppState& config,
                                          sync_protocol::RandomBytes& random, const RelayPacing& pacing = {});

}  // namespace tovel::sync
