/*
 * Finds the root a vault holds, reads root records from the relay, judges whether a successor
 * descends from the held root, stages a transition and puts the vault's label again. Helpers that
 * return a Result pass a failed step on as an error, while the held-root lookups and the label
 * calls turn one into absence or carry on without it. Staging comes before a transition is
 * resolved and the label comes after, since the label names the root and generation the stores
 * hold by then.
 */
#include "features/sync/identity/steps/verb.hpp"

#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/client/vaults/vault_index.hpp"
#include "features/sync/recovery/forward.hpp"
#include "features/sync/recovery/successors.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::identity";
constexpr std::string_view kRestartLabelWarning =
    "sealed vault-label publish failed after the restart; recovery lists will show the opaque vault id";

}  // namespace

AppError vault_not_synced_error() { return AppError::sync("vault is not enabled for sync"); }

Result<VaultId> require_synced_vault(SyncDb& sync, std::string_view local_vault_id) {
  auto synced = sync.stored_vault_id(local_vault_id);
  if (!synced) return fail(synced);
  if (!*synced) return std::unexpected(vault_not_synced_error());
  return **synced;
}

std::optional<HeldRoot> held_vault_root(SyncDb& sync, AccountStore& store, std::string_view local_vault_id) {
  auto synced = sync.stored_vault_id(local_vault_id);
  // Once the sync store names a generation, resume_held_vault_root has the last word: its error or
  // empty answer gives nullopt and the plain row is not tried. That row is read only when the id
  // is absent or could not be read.
  if (synced && *synced) {
    auto held = resume_held_vault_root(store, sync, local_vault_id, **synced);
    if (held && *held) return std::move(**held);
    return std::nullopt;
  }
  auto row = vault_root(store, local_vault_id);
  if (row && *row) return std::move(**row);
  return std::nullopt;
}

std::optional<RootId> held_root_id(SyncDb& sync, AccountStore& store, std::string_view local_vault_id) {
  auto held = held_vault_root(sync, store, local_vault_id);
  if (!held) return std::nullopt;
  return held->root;
}

Result<Bytes> require_lineage_marker(std::optional<Bytes> marker) {
  if (!marker) return std::unexpected(AppError::sync("wrong password"));
  return std::move(*marker);
}

Result<std::optional<RootRecord>> fetch_root_record(TransitionContext& c, const RootId& root) {
  return with_locked_session<std::optional<RootRecord>>(
      c.relay, c.store, c.clock, [&](RelayClient& client) { return get_root_record(client, root, c.pacing); },
      c.pacing);
}

Result<LineageProof> prove_successor_lineage(AccountStore& store, const HeldRoot& held, const RootId& successor,
                                             sync_protocol::KeyView successor_root_key,
                                             const std::optional<Bytes>& certificate) {
  // A root does not succeed itself, so this case is settled before the rollback check and needs no
  // certificate.
  if (successor == held.root) return SuccessorUnproven{};
  std::optional<Certified> certified;
  // A root successor's certificate names the root it succeeds as its subject.
  if (certificate) certified = Certified{*certificate, {sync_protocol::LineageSubjectKind::Root, held.root}};
  // An error means the check could not be made; a missing proof is a verdict of its own. Callers
  // must keep the two apart, because an unproven successor does not stop them and an error does.
  auto verdict = refuse_rollback(store, held, RelayClaim{successor, 0, {}}, successor_root_key, certified);
  if (!verdict) return fail(verdict);
  if (auto* proven = std::get_if<LineageProven>(&*verdict)) return SuccessorProven{std::move(proven->chain)};
  if (std::holds_alternative<RollbackRefused>(*verdict)) return SuccessorRefused{};
  return SuccessorUnproven{};
}

Result<void> stage_verb_transition(const IdentityVerb& verb, const PendingTransition& transition) {
  if (auto r = stage_pending_transition(verb.context.store, verb.context.local_vault_id, transition); !r) return r;
  // An empty std::function tests false, so a verb without a hook skips a call that would throw.
  if (verb.stop_after_staging && verb.stop_after_staging()) {
    return std::unexpected(AppError::sync("the identity change was stopped after staging"));
  }
  return {};
}

void put_label_or_warn(TransitionContext& c, const VaultId& vault, const std::optional<RootId>& root,
                       std::string_view label, std::string_view warning) {
  // The client stays locked until this function returns, so the put below runs under the lock.
  // Without a client there is no attempt and no warning.
  auto client = lock_relay_client(c.relay);
  if (!client) return;
  if (auto put = put_vault_meta(**client, c.keys, vault, root, label, c.random, c.pacing); !put) {
    log::warn(kTarget, warning, {{"local_id", c.local_vault_id}, {"error", put.error().message()}});
  }
}

void republish_vault_label(TransitionContext& c, std::string_view label) {
  auto synced = c.sync.stored_vault_id(c.local_vault_id);
  if (!synced || !*synced) return;
  // The id and the root are read here and not taken from the caller, because a transition resolved
  // just before may have replaced both. A missing root does not hold the label back; it is put
  // with none named.
  const auto root = held_root_id(c.sync, c.store, c.local_vault_id);
  put_label_or_warn(c, **synced, root, label, kRestartLabelWarning);
}

}  // namespace tovel::sync
