#pragma once
// The account's recovery kit made ready before a vault first syncs: a seed never published goes to
// the relay, an account without a kit adopts another device's or gets a pending one of its own,
// and nothing syncs while the user has not saved the kit. Every account key, plain seed and
// account-write capability lives only inside one call and wipes itself on the way out.

#include <cstdint>
#include <string_view>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// The signed-in account's key from the session cache, for the time the caller holds it.
Result<Key32> unlocked_account_key(SessionKeys& session_keys, AppState& config, const Clock& clock = system_clock());

// `RecoveryKitPending` while the account's kit row waits to be saved; nothing without a row.
Result<void> refuse_unsaved_recovery_kit(AccountStore& store);

// A fresh seed sealed under the account key for `kit_generation`, installed as the account's
// pending, unpublished kit row together with the account's e-mail.
Result<void> mint_account_kit(AccountStore& store, std::string_view email, sync_protocol::KeyView account_key,
                              std::uint64_t kit_generation,
                              sync_protocol::RandomBytes& random = sync_protocol::os_random_bytes());

// True when this device's seed went into the relay's kit slot, false when another device's kit
// held it and was adopted instead. Takes the relay client's lock for the call.
Result<bool> publish_account_kit_seed(AccountStore& store, sync_protocol::KeyView account_key,
                                      SharedRelayClient& shared);

// Nothing to do for a published kit or one whose replacement is staged, nor for a device with no
// account; otherwise the kit row's seed is published, or the relay's kit adopted, or a kit minted
// at generation 0 and published.
Result<void> ensure_account_kit_published(AccountStore& store, SessionKeys& session_keys, AppState& config,
                                          SharedRelayClient& shared, const Clock& clock = system_clock());

}  // namespace tovel::sync
