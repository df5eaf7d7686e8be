#pragma once
// The relay half of a master-password change. Every staged root goes up under the new password
// first, then the account's other roots the old password (or the kit) still opens, and only then
// the credential flips: until the flip the relay keeps accepting the old password, so a stop at
// any point leaves every vault openable under exactly one of the two.

#include <cstdint>
#include <functional>
#include <vector>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

struct RelayPasswordChange {
  // The staged rows in local vault id order; each is marked here once its root is on the relay.
  std::vector<PendingRewrap>& rows;
  SharedRelayClient& shared;
  std::uint64_t key_epoch = 0;  // the epoch the change began
  AccountStore& store;
  const AccountCredential& old_credential;
  const AccountCredential& new_credential;
  // Derived from the old wrapping key: the wrap writes happen before the flip.
  sync_protocol::KeyView account_write;
  bool retune = false;
  const KitSeedRecord* kit_seed = nullptr;  // the seed under the new key and the next generation
  std::string_view relay_origin;
  sync_protocol::RandomBytes& random;
  RelayPacing pacing{};
  // Called after each row is marked put; an error stops the change there (the crash tests).
  std::function<Result<void>()> after_put{};
};

// Takes the relay client's lock for one relay call at a time. Nothing is rolled back on failure:
// the marks and the roots already re-wrapped on the relay stay for the next attempt.
Result<void> change_password(const RelayPasswordChange& change);
// The same under the session: a due refresh first, and after the relay's 401 one refresh and one
// more run (rows marked by the first run are skipped).
Result<void> change_password_with_session(const RelayPasswordChange& change, const Clock& clock = system_clock());

}  // namespace tovel::sync
