/*
 * Follows the relay's pointers from a replaced vault or root to the copy that took over, and
 * judges whether a claimed copy may be adopted over this device's own record. Both walks keep the
 * certificate of their last step together with the subject that step left from, the pair the
 * rollback check needs to prove descent. That check returns its refusals as verdict values and
 * keeps the error channel for failed reads and stored bytes that do not decode.
 */
#include "features/sync/recovery/successors.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::recovery::successors";

Result<VaultsResponse> read_vault_list(const RelayReads& reads) {
  return list_relay_vaults_with_session(reads.shared, reads.store, reads.clock, reads.pacing);
}

Result<std::optional<RootRecord>> read_root_record(const RelayReads& reads, const RootId& root) {
  return with_locked_session<std::optional<RootRecord>>(
      reads.shared, reads.store, reads.clock,
      [&](RelayClient& client) { return get_root_record(client, root, reads.pacing); }, reads.pacing);
}

AppError successor_ring(std::size_t hops) {
  log::warn(kTarget, "this vault's successor pointers form a ring; nothing was adopted", {{"hops", hops}});
  return successor_ring_error();
}

// The result points into the given list, so it is valid only while that list is alive and
// unchanged.
const VaultIndexEntry* entry_of(const VaultsResponse& list, const VaultId& vault) {
  for (const auto& entry : list.vaults) {
    if (entry.vault == vault) return &entry;
  }
  return nullptr;
}

}  // namespace

AppError no_rejoin_record_error() {
  return AppError::sync(
      "this device has no record of this vault's synced copy, so there's nothing to rejoin. Your notes on this device "
      "haven't changed");
}
AppError rejoin_target_gone_error() {
  return AppError::sync(
      "the relay no longer has this vault's synced copy, so there's nothing to rejoin. Your notes on this device "
      "haven't changed");
}
AppError refused_copy_error() {
  return AppError::sync(
      "the relay offered a copy this device already tried to set up and was turned down for, so Tovel didn't join it. "
      "Your notes on this device haven't changed");
}
AppError contradicted_identity_error() {
  return AppError::sync(
      "what the relay says about this vault's synced copy contradicts what only your account could have written. "
      "Nothing was changed");
}
AppError rejoin_target_moved_error() {
  log::warn(kTarget, "the rejoin's target moved after it was confirmed; nothing was rejoined", {});
  return AppError::sync(
      "the synced copy changed while you were confirming, so nothing was joined — try again to see the latest");
}
AppError rollback_error() {
  return AppError::sync(
      "the relay's copy of this vault is older than this device's, so Tovel stopped rather than move this vault "
      "backwards");
}
AppError successor_ring_error() {
  return AppError::sync("the relay's record of where this vault moved goes round in a circle. Nothing was rejoined");
}

Result<std::optional<VaultSuccessor>> resolve_vault_successor(const RelayReads& reads, const VaultId& vault) {
  auto list = read_vault_list(reads);
  if (!list) return std::unexpected(std::move(list.error()));
  std::set<VaultId> visited{vault};
  VaultId current = vault;
  VaultId predecessor = vault;
  std::optional<Bytes> certificate;
  for (;;) {
    const VaultIndexEntry* entry = entry_of(*list, current);
    if (!entry || !entry->superseded_by) break;
    // Each step overwrites the one before. If A was replaced by B and B by C, the result is C's
    // entry with the certificate from B's entry and B as the expected subject.
    certificate = entry->superseded_by_certificate;
    predecessor = current;
    const VaultId next = *entry->superseded_by;
    // The set counts the starting vault too, so after 63 steps it holds 64 ids and a 64th step is
    // answered as a ring even without a repeat.
    if (!visited.insert(next).second || visited.size() > kMaxSuccessorSteps) {
      return std::unexpected(successor_ring(visited.size()));
    }
    current = next;
  }
  if (current == vault) return std::nullopt;
  const VaultIndexEntry* reached = entry_of(*list, current);
  // A chain that ends at a vault the list does not carry gives none, the same answer as for a
  // vault that was never replaced.
  if (!reached) return std::nullopt;
  return VaultSuccessor{*reached, std::move(certificate),
                        {sync_protocol::LineageSubjectKind::Vault, predecessor}};
}

Result<RootSuccessor> resolve_root_successor(const RelayReads& reads, const RootId& root) {
  std::set<RootId> visited{root};
  RootId current = root;
  std::optional<std::optional<Bytes>> certificate;  // none while no step was taken
  sync_protocol::LineageSubject expected{sync_protocol::LineageSubjectKind::Root, root};
  for (;;) {
    auto record = read_root_record(reads, current);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) {
      // A missing record means gone only at the starting root. After a step, a root has already
      // named this one as its successor, so the answer is to wait.
      if (!certificate) return RootGone{};
      return RootWaiting{};
    }
    RootRecord& r = **record;
    if (r.retired && r.successor) {
      // Assigning an absent certificate still fills the outer optional, so a step without a
      // certificate is not mistaken for no step at all.
      certificate = r.successor_certificate;
      expected = {sync_protocol::LineageSubjectKind::Root, current};
      const RootId next = *r.successor;
      if (!visited.insert(next).second || visited.size() > kMaxSuccessorSteps) {
        return std::unexpected(successor_ring(visited.size()));
      }
      current = next;
      continue;
    }
    if (r.retired) return RootWaiting{};
    // The starting root is found even when it names no generation. A root reached by a step must
    // name one, and until it does the answer is waiting.
    if (!certificate || r.generation) return RootFound{std::move(r), std::move(certificate), expected};
    return RootWaiting{};
  }
}

Result<Key32> open_relay_root(sync_protocol::KeyView wrapping_key, const RootId& root,
                              sync_protocol::ByteView wrapped) {
  // Decodes first so that damage is told apart from a key that does not open.
  return open_wrapped_root(wrapping_key, root, wrapped);
}

Result<RejoinRoot> read_rejoin_root(const RelayReads& reads, sync_protocol::KeyView wrapping_key,
                                    const VaultId& expected_generation, const RootId& root) {
  auto record = read_root_record(reads, root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(AppError::sync("the relay pointed to a synced copy it doesn't have. Nothing was changed"));
  // This comes before the key is opened, so a root that has moved to another generation is
  // reported as a change and not as a key failure.
  if (!(*record)->generation || *(*record)->generation != expected_generation) {
    return std::unexpected(AppError::sync("this vault's synced copy changed while it was being read. Try again"));
  }
  auto key = open_relay_root(wrapping_key, (*record)->root, (*record)->blob);
  if (!key) return std::unexpected(std::move(key.error()));
  return RejoinRoot{std::move(**record), std::move(*key)};
}

Result<std::optional<RefusedArtifact>> RefusedLineageDecoder::decode_refused_lineage() {
  if (next_ >= stored_.size()) return std::nullopt;
  // The position advances before decoding, so a call after a failure goes on to the next artifact.
  // The vector is held by reference and must outlive the decoder.
  const Blob& bytes = stored_[next_++];
  auto artifact = decode_refused_artifact(bytes);
  if (!artifact) {
    const std::string reason = bytes.empty() ? "empty artifact" : "unknown tag " + std::to_string(bytes[0]);
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "a stored refused lineage does not decode: " + reason)));
  }
  return artifact;
}

Result<bool> lineage_was_refused(AccountStore& store, const VaultRootRow& local, const RefusedArtifact& artifact) {
  // The blobs are moved out of the inner block so that the store's lock is released before
  // decoding starts.
  std::vector<Blob> stored;
  {
    auto conn = store.lock();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto read = refused_lineage(**conn, local.root);
    if (!read) return std::unexpected(std::move(read.error()));
    stored = std::move(*read);
  }
  RefusedLineageDecoder decoder(stored);
  for (;;) {
    auto next = decoder.decode_refused_lineage();
    // An artifact that does not decode fails the whole question instead of counting as no match.
    // Decoding stops at the first match, so damage behind it goes unnoticed.
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return false;
    if (**next == artifact) return true;
  }
}

Result<RollbackVerdict> refuse_rollback(AccountStore& store, const std::optional<VaultRootRow>& local,
                                        const RelayClaim& claim, sync_protocol::KeyView root_key,
                                        const std::optional<Certified>& certified) {
  if (!local) return RollbackUncertified{};
  if (local->root != claim.root) {
    // Earlier refusals are looked up before the certificate, so even a valid certificate does not
    // bring back a root this device was turned down for.
    auto refused = lineage_was_refused(store, *local, RefusedArtifact{RefusedRoot{claim.root}});
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return RollbackRefused{};
    if (!certified) return RollbackUncertified{};
    const Key32 lineage_key = sync_protocol::derive_lineage_key(root_key);
    auto marker = sync_protocol::open_lineage_marker(lineage_key, certified->expected, certified->certificate);
    // A marker that does not open, names another head or has an empty chain proves nothing. The
    // empty test also protects the end() - 1 below, which needs at least one element.
    if (!marker || marker->head != claim.root || marker->chain.empty()) return RollbackUncertified{};
    // The local root must be an ancestor, never the claimed root itself.
    const auto ancestors_end = marker->chain.end() - 1;
    // In a chain R1, R2, R3 only R1 and R2 are searched, so a local root of R1 is proven. A chain
    // of one root leaves nothing to search and stays uncertified.
    if (std::find(marker->chain.begin(), ancestors_end, local->root) == ancestors_end) return RollbackUncertified{};
    return LineageProven{std::move(marker->chain)};
  }
  // On an unchanged root the certificate plays no part. With epoch 5 and generation G on record,
  // and no earlier refusal of the claimed pair, epoch 4 is a rollback, epoch 5 with another
  // generation is a contradiction, and epoch 5 with G or epoch 6 with whatever generation is
  // accepted.
  auto refused = lineage_was_refused(store, *local, RefusedArtifact{RefusedGeneration{claim.epoch, claim.generation}});
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused) return RollbackRefused{};
  if (claim.epoch < local->epoch) return RollbackRejected{rollback_error()};
  if (claim.epoch == local->epoch && claim.generation != local->generation) {
    return RollbackRejected{contradicted_identity_error()};
  }
  return RollbackAccept{};
}

// The return value is the error for the caller to pass on. If the mark cannot be written, that
// failure replaces the given error.
AppError mark_needs_action(SyncState& state, std::string_view local_vault_id, AppError error) {
  if (auto marked = state.mark_vault(local_vault_id, RejoinOutcome::NeedsAction); !marked) {
    return std::move(marked.error());
  }
  return error;
}

AppError refuse_lost_lineage(SyncState& state, std::string_view local_vault_id) {
  log::warn(kTarget, "the relay served back a lineage this device lost a race to; nothing was adopted",
            {{"local_id", local_vault_id}});
  return mark_needs_action(state, local_vault_id, refused_copy_error());
}

AppError refuse_uncertified_identity(SyncState& state, std::string_view local_vault_id) {
  log::warn(kTarget,
            "the relay names a new identity for this vault with no certificate this device can check; nothing was "
            "adopted",
            {{"local_id", local_vault_id}});
  return mark_needs_action(state, local_vault_id, AppError::lineage_uncertified());
}

AppError missing_rejoin_target(const std::optional<VaultId>& expected, SyncState& state,
                               std::string_view local_vault_id) {
  if (expected) return rejoin_target_moved_error();
  return mark_needs_action(state, local_vault_id, rejoin_target_gone_error());
}

}  // namespace tovel::sync
