#pragma once
// The hand-over record a successor generation carries: version byte 1 and a sealed item that
// opens under the root's hand-over key, bound to the root and the epoch, naming the root, the
// generation, the stored generation and the epoch. Only the account that holds the root key could
// have written it, so a record that opens but names something else is a contradiction, never a
// copy to join.
#include <cstdint>
#include <optional>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/bound.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

struct HandoverRecord {
  RootId root{};
  VaultId generation{};
  VaultId stored_generation{};
  std::uint64_t epoch = 0;
  friend bool operator==(const HandoverRecord&, const HandoverRecord&) = default;
};

Result<Bytes> seal_handover_record(sync_protocol::KeyView root_key, const HandoverRecord& record,
                                   sync_protocol::RandomBytes& random);

// None when the root record names neither an epoch nor a hand-over record; the checked record;
// "this vault's root has no current generation on the relay" without a current generation;
// "this vault's history doesn't open with its key. Nothing was changed" for a record that does not
// open or decode; the contradicted-identity error for one that names another root, generation,
// epoch or stored generation, or when only one of the record and an epoch is there.
Result<std::optional<HandoverRecord>> open_vault_history_under_root(sync_protocol::KeyView root_key,
                                                                    const RootRecord& target);

// The check as the key derivation of a rejoin or a recovery asks for it.
class HandoverRecordCheck final : public VaultHistoryUnderRoot {
 public:
  Result<void> open_vault_history_under_root(const VaultId& vault, const RootId& root, const RootRecord& record,
                                             sync_protocol::KeyView root_key) override;
};

}  // namespace tovel::sync
