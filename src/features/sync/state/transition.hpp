#pragma once
// The open lineage transition of a vault: a change of the root or of the relay vault that carries
// it, written to the account store before the relay is asked, so that the next attempt re-issues
// the same step or settles the vault on what the relay names. At most one per local vault.
//
// The payload is compact: the variant index as one byte, ids as 16 raw bytes, integers and byte
// string lengths as varints, the write verifier as 32 raw bytes, an optional id as 0 or 1 and the
// id, a nested publish as its fields without a tag. The `kind` column is a label for people only;
// reads never look at it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::sync {

// The founding publish of a root.
struct RootPublish {
  Id16 root{};
  Blob blob;  // the root key wrapped under the account's wrapping key, as the relay stores it
  Id16 generation{};
  std::optional<Id16> predecessor;
  friend bool operator==(const RootPublish&, const RootPublish&) = default;
};

namespace transition {
struct Handover {
  Id16 root{};
  Id16 parent{};      // the generation being left
  Id16 generation{};  // the fresh generation
  std::uint64_t epoch = 0;
  Blob record;                                // the sealed hand-over record
  std::array<std::uint8_t, 32> write_verifier{};  // never the write capability itself
  friend bool operator==(const Handover&, const Handover&) = default;
};
struct Enable {
  RootPublish publish;
  friend bool operator==(const Enable&, const Enable&) = default;
};
struct Rejoin {
  Id16 root{};
  Id16 generation{};
  friend bool operator==(const Rejoin&, const Rejoin&) = default;
};
struct NewRoot {
  Id16 root{};    // the old root being retired
  Id16 parent{};  // the old root's current generation
  RootPublish publish;
  Blob certificate;  // links the new root to the old one
  friend bool operator==(const NewRoot&, const NewRoot&) = default;
};
struct Supersede {
  Id16 vault{};  // the old relay vault being superseded
  RootPublish publish;
  Blob certificate;
  friend bool operator==(const Supersede&, const Supersede&) = default;
};
struct EnableCertified {
  RootPublish publish;
  Blob certificate;  // carried over from the retire of the old root
  friend bool operator==(const EnableCertified&, const EnableCertified&) = default;
};
}  // namespace transition

// Alternatives in variant-index order (0 to 5).
using PendingTransition = std::variant<transition::Handover, transition::Enable, transition::Rejoin,
                                       transition::NewRoot, transition::Supersede, transition::EnableCertified>;

// "handover", "enable", "rejoin", "new_root", "supersede", "enable" (both enables share the label).
std::string_view transition_kind_label(const PendingTransition& transition);
// The generation the vault ends on when the transition succeeds.
const Id16& transition_target_generation(const PendingTransition& transition);

Blob encode_pending_transition(const PendingTransition& transition);
// Total: a short field, an index above 5, a varint over 10 bytes or trailing bytes fail with the
// `Sync` error "a stored lineage transition does not decode: <why>".
Result<PendingTransition> decode_pending_transition(std::span<const std::uint8_t> payload);

struct StoredTransition {
  PendingTransition transition;
  bool relay_committed = false;
  friend bool operator==(const StoredTransition&, const StoredTransition&) = default;
};

// What this device lost a lineage race to (tag 0 `HandedOver`, tag 1 `Founded`).
using LineageArtifact = RefusedArtifact;
using HandedOver = RefusedGeneration;
using Founded = RefusedRoot;

// Upserts the record with `relay_committed` 0, on a connection whose account-store lock the
// caller holds.
Result<void> write_pending_transition(sqlite::Connection& conn, std::string_view local_vault_id,
                                      const PendingTransition& transition);
// `write_pending_transition` under the store's lock, its outcome reported to the disk-full rule.
Result<void> stage_pending_transition(AccountStore& store, std::string_view local_vault_id,
                                      const PendingTransition& transition);
Result<void> mark_transition_relay_committed(AccountStore& store, std::string_view local_vault_id);
Result<std::optional<StoredTransition>> read_pending_transition(AccountStore& store, std::string_view local_vault_id);
Result<void> clear_pending_transition(AccountStore& store, std::string_view local_vault_id);

// Files (root, artifact) under the signed-in account's e-mail (nothing without one) and replaces
// the open transition with `successor`, or ends it, in one transaction.
Result<void> refuse_lineage(AccountStore& store, std::string_view local_vault_id, const Id16& root,
                            const LineageArtifact& artifact, const std::optional<PendingTransition>& successor);

}  // namespace tovel::sync
