#pragma once
// Turning sync on for a vault's keys on this device: a vault that never synced gets its identity
// minted and published; one that synced before opens the root this device holds, or failing that
// its older wrapped data key. Either way its keys end up in `UnlockedKeys`.

#include <cstdint>
#include <functional>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The state changes of a first unlock, in the order they are made.
enum class UnlockStep : std::uint8_t {
  TransitionStaged,
  KeysPublished,
  RootRecorded,
  IdentityWritten,
  TransitionCleared,
  KeysCached,
};

struct UnlockContext {
  RelayClient& client;  // locked by the caller for the whole unlock
  SyncDb& sync;
  AccountStore& account;
  UnlockedKeys& keys;
  sync_protocol::RandomBytes& random;
  RelayPacing pacing{};
  // Tests stop the unlock after a step by answering an error, which the unlock then returns as
  // though it had been interrupted there.
  std::function<Result<void>(UnlockStep)> after_step;
};

Result<void> unlock_vault_keys(const UnlockContext& context, std::string_view local_vault_id,
                               sync_protocol::KeyView wrapping_key);

}  // namespace tovel::sync
