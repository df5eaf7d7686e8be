#pragma once
// Putting a vault's root on the relay and binding a relay vault to it: the new keys of a vault
// that gets a new root and its first generation, and the restore of a vault's existing root.
// Both publish through the kit-keyed root publish and bind through the fence; neither writes a
// local store: the callers commit what comes back.

#include <string>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "components/sync_protocol/encoding.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/relay/relay_runner.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// What a new root's publish hands back; the two keys leave only inside it.
struct NewVaultKeys {
  sync_protocol::Bytes wrapped_root;
  sync_protocol::Bytes wrapped_dek;
  sync_protocol::Bytes kit_wrap;  // empty without a kit
  RootId root{};
  VaultId vault{};
  Key32 generation_key;
  Key32 history_key;
};

// `request` names the root, its wrapped form (opened here under the wrapping key) and the relay
// vault to bind. The caller holds the client's lock for the whole operation.
Result<NewVaultKeys> publish_new_vault_keys(RelayClient& client, AccountStore& store,
                                            sync_protocol::KeyView wrapping_key, const RootPublish& request,
                                            sync_protocol::RandomBytes& random, const RelayPacing& pacing = {});

// The root published naming no predecessor, its kit wrap computed under the kit in force; the kit
// wrap that went out. On a client the caller holds.
Result<sync_protocol::Bytes> publish_root_with_no_predecessor(AccountStore& store, RelayClient& client,
                                                              sync_protocol::KeyView wrapping_key,
                                                              sync_protocol::KeyView account_write,
                                                              const RootToPublish& root,
                                                              sync_protocol::RandomBytes& random,
                                                              const RelayPacing& pacing = {});

Result<BindRootOutcome> fenced_bind_root(AccountStore& store, RelayClient& client, const VaultId& vault,
                                         const RootId& root, sync_protocol::KeyView vault_write,
                                         sync_protocol::KeyView account_write, const RelayPacing& pacing = {});

// The stored root published again and the vault's current relay vault bound to it; the kit wrap
// that was published. Takes the client's lock itself.
struct RootToRestore {
  RootId root{};
  sync_protocol::ByteView wrapped_root;
  sync_protocol::KeyView root_key;
  VaultId vault{};
};
Result<sync_protocol::Bytes> fenced_restore_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key,
                                                 AccountStore& store, const RootToRestore& restore,
                                                 sync_protocol::RandomBytes& random, const RelayPacing& pacing = {});

// "Bound", "AlreadyBound(RootId([1, 2, …]))", "RootHasCurrent(Some(VaultId([…])))" or
// "RootHasCurrent(None)".
std::string render_bind_outcome(const BindRootOutcome& outcome);

}  // namespace tovel::sync
