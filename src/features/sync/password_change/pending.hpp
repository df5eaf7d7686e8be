#pragma once
// Whether a password opens what an open master-password change has staged on this device.

#include <vector>

#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Whether `key` opens every staged re-wrap of an open master-password change and, when the kit row
// stages a re-wrapped seed, that seed for the next kit generation. Every opened key is wiped.
Result<bool> open_pending_rewraps(AccountStore& store, const std::vector<PendingRewrap>& rows, const Key32& key);

}  // namespace tovel::sync
