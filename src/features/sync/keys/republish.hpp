#pragma once
// The round's re-founding of a root the relay lost, from what the sync store caches beside the
// identity. Unlike the other root publishes the kit wrap is never recomputed: the cached one goes
// out unchanged, and a kit that moved since is an error asking for an unlock, not a retry.
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/db/types.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The caller (the round) holds the client's lock for all of these.
Result<void> fenced_republish_root_record(AccountStore& store, RelayClient& client, const IdentityRoot& identity,
                                          sync_protocol::ByteView kit_wrap, sync_protocol::KeyView account_write,
                                          const RelayPacing& pacing = {});
// A kit refusal (`KitWrapRequired`, `KitGenerationStale`) becomes `KitWrapNeedsUnlock`, keeping
// the trace of the refused request; anything else passes unchanged.
Result<void> republish_error_context(Result<void> republished);
Result<BindRootOutcome> fenced_republish_bind_root(AccountStore& store, RelayClient& client, const VaultId& vault,
                                                   const IdentityRoot& identity, sync_protocol::KeyView vault_write,
                                                   sync_protocol::KeyView account_write, const RelayPacing& pacing = {});

}  // namespace tovel::sync
