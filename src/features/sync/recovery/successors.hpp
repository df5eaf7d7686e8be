#pragma once
// Where a vault's synced copy went when another device of the account replaced it: the walks over
// the relay's successor pointers (a vault's `superseded_by`, a retired root's `successor`), the
// reading of the root a rejoin would take, and the checks that keep this device from taking a copy
// its account cannot prove it made, one it was already turned down for, or an older one.
//
// Every relay read here takes the session retry: the proactive refresh, the locked call, and after
// the relay's 401 one refresh and one more call.
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/keys/lineage.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/error/error.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::sync {

// More steps than this along a successor chain are taken for a ring.
inline constexpr std::size_t kMaxSuccessorSteps = 64;

// The relay and the account store every walk reads through.
struct RelayReads {
  SharedRelayClient& shared;
  AccountStore& store;
  const Clock& clock = system_clock();
  RelayPacing pacing{};
};

// The vault list entry reached along `superseded_by`, the certificate of the last step (absent when
// the relay gave none) and the subject that certificate must name.
struct VaultSuccessor {
  VaultIndexEntry entry;
  std::optional<Bytes> certificate;
  sync_protocol::LineageSubject expected;
};
Result<std::optional<VaultSuccessor>> resolve_vault_successor(const RelayReads& reads, const VaultId& vault);

// The root record reached along `successor`; `certificate` is none when no step was taken.
struct RootFound {
  RootRecord record;
  std::optional<std::optional<Bytes>> certificate;
  sync_protocol::LineageSubject expected;
};
// A successor named whose record is not published yet, or a retired root naming none.
struct RootWaiting {};
// The starting root has no record.
struct RootGone {};
using RootSuccessor = std::variant<RootFound, RootWaiting, RootGone>;
Result<RootSuccessor> resolve_root_successor(const RelayReads& reads, const RootId& root);

// The root key sealed under the account's key ("wrong password" when it does not open).
Result<Key32> open_relay_root(sync_protocol::KeyView wrapping_key, const RootId& root, sync_protocol::ByteView wrapped);

struct RejoinRoot {
  RootRecord record;
  Key32 root_key;
};
// The root's record, which must still name `expected_generation`, and its opened key.
Result<RejoinRoot> read_rejoin_root(const RelayReads& reads, sync_protocol::KeyView wrapping_key,
                                    const VaultId& expected_generation, const RootId& root);

struct Certified {
  sync_protocol::ByteView certificate;
  sync_protocol::LineageSubject expected;
};
struct RollbackAccept {};
struct LineageProven {
  LineageChain chain;
};
struct RollbackRefused {};
struct RollbackUncertified {};
struct RollbackRejected {
  AppError error;
};
using RollbackVerdict = std::variant<RollbackAccept, LineageProven, RollbackRefused, RollbackUncertified, RollbackRejected>;

struct RelayClaim {
  RootId root{};
  std::uint64_t epoch = 0;
  VaultId generation{};
};
// Whether the relay's claim may be adopted over the vault's own root row.
Result<RollbackVerdict> refuse_rollback(AccountStore& store, const std::optional<VaultRootRow>& local,
                                        const RelayClaim& claim, sync_protocol::KeyView root_key,
                                        const std::optional<Certified>& certified);

// The stored artifacts decoded one at a time.
class RefusedLineageDecoder {
 public:
  explicit RefusedLineageDecoder(const std::vector<Blob>& stored) : stored_(stored) {}
  // None after the last; "a stored refused lineage does not decode: …" for bytes of another form.
  Result<std::optional<RefusedArtifact>> decode_refused_lineage();

 private:
  const std::vector<Blob>& stored_;
  std::size_t next_ = 0;
};
// Whether `artifact` is among those this device was turned down for under the row's root.
Result<bool> lineage_was_refused(AccountStore& store, const VaultRootRow& local, const RefusedArtifact& artifact);

AppError no_rejoin_record_error();
AppError rejoin_target_gone_error();
AppError refused_copy_error();
AppError contradicted_identity_error();
AppError rejoin_target_moved_error();
AppError rollback_error();
AppError successor_ring_error();

// The refusals the user has to act on mark the vault NeedsAction; a failed marking is the answer.
AppError refuse_lost_lineage(SyncState& state, std::string_view local_vault_id);
AppError refuse_uncertified_identity(SyncState& state, std::string_view local_vault_id);
AppError mark_needs_action(SyncState& state, std::string_view local_vault_id, AppError error);
// A target that vanished: moved after a confirmation (outcome untouched), or gone (NeedsAction).
AppError missing_rejoin_target(const std::optional<VaultId>& expected, SyncState& state,
                               std::string_view local_vault_id);

}  // namespace tovel::sync
