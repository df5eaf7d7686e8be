#pragma once
// After a forgotten password is reset with the recovery kit: every root the relay lists is opened
// through its kit wrap, sealed under the new wrapping key and published with a fresh kit wrap; the
// rows of this device's vaults follow, and the kit seed itself is staged under the new key last.
// Nothing marks a root as done, so a run stopped midway re-wraps every root again next time.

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

struct ResetRewrapReport {
  std::uint32_t reopened = 0;
  std::uint32_t unopenable = 0;  // roots whose kit wrap is missing, damaged or under another kit
  friend bool operator==(const ResetRewrapReport&, const ResetRewrapReport&) = default;
};

struct ResetRewrapInputs {
  sync_protocol::KeyView kit_seed;
  sync_protocol::KeyView new_wrapping_key;
  AccountStore& store;
  SyncDb& sync;
  SharedRelayClient& shared;
  AppState& config;
  sync_protocol::RandomBytes& random;
  RelayPacing pacing{};
};

// Takes the relay client's lock per relay request or publish.
Result<ResetRewrapReport> rewrap_roots_after_reset(const ResetRewrapInputs& inputs);

}  // namespace tovel::sync
