#pragma once
// A vault's succession of roots. A new root records the chain it descends from and seals it into a
// marker under a key only holders of the root can derive, so a relay cannot invent a lineage;
// another device of the account accepts a root it did not make only through such markers, and
// only when every marker the relay shows agrees.
#include <optional>
#include <vector>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Oldest first, the root itself last.
using LineageChain = std::vector<Id16>;

// The chain stored for `root` under the signed-in account (nothing is written without one).
Result<void> set_root_lineage(AccountStore& store, const Id16& root, const LineageChain& chain);
// None without a row or a signed-in account; "a stored lineage chain does not decode: …".
Result<std::optional<LineageChain>> root_lineage(AccountStore& store, const Id16& root);

struct NewRootLineage {
  const RootId& root;
  sync_protocol::ByteView wrapped_root;
  sync_protocol::LineageSubject subject;
  std::optional<RootId> predecessor;
};
// Records the root's chain (the predecessor's stored chain, or the predecessor alone, then the
// root; at most 64 ids) and answers the sealed marker; none, with nothing recorded, when the
// wrapped root does not open under the key.
Result<std::optional<sync_protocol::Bytes>> record_root_lineage(sync_protocol::KeyView wrapping_key,
                                                                AccountStore& store, const NewRootLineage& lineage,
                                                                sync_protocol::RandomBytes& random);

// The chain the relay's certificates attest for the record's root: the record's own predecessor
// certificate and every superseded vault entry that names `vault` as its successor. Markers that
// do not open are passed over; markers that open and disagree are `LineageUncertified`. None when
// no marker attests two ids or more.
Result<std::optional<LineageChain>> certified_lineage_chain(const RootRecord& record, sync_protocol::KeyView root_key,
                                                            const std::vector<VaultIndexEntry>& vaults,
                                                            const VaultId& vault);

}  // namespace tovel::sync
