/*
 * Answers what a rejoin of one local vault would lead to, and turns that answer into JSON.
 * serve_rejoin_target first follows the successor of the relay vault id stored for the local
 * vault; without one, it follows the successor of the locally recorded root. On both paths an
 * unlocked account key adds a rollback check, whose verdict judge turns into going on or a
 * refusal. A refusal passes through refused_rejoin_target, which marks the vault in SyncState
 * before answering, while failed reads come back as a failed Result.
 */
#include "features/sync/recovery/target.hpp"

#include <limits>

#include "components/sync_protocol/ids.hpp"
#include "kernel/error/serialized_error.hpp"

#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

// Proceed, or the refused answer.
Result<std::optional<RejoinTarget>> judge(const RollbackVerdict& verdict, SyncState& state,
                                          std::string_view local_vault_id) {
  // Three results can reach the caller: a failed Result when the outcome could not be marked, an
  // empty optional when the verdict lets the rejoin go on, and a refused target otherwise. Callers
  // must test both layers before reading the target.
  auto refusal = rejoin_outcome_for_error(verdict);
  if (!refusal) return std::nullopt;
  auto refused = refused_rejoin_target(std::move(refusal->error), state, local_vault_id);
  if (!refused) return fail(refused);
  return std::optional<RejoinTarget>(std::move(*refused));
}

}  // namespace

// The limit is tested by division first, since the product itself would wrap. The largest input
// still multiplied is 18446744073709551, giving 18446744073709551000; one second more gives the
// maximum instead.
std::uint64_t created_ms_of(std::uint64_t created_at_secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return created_at_secs > kMax / 1000 ? kMax : created_at_secs * 1000;
}

// A missing label, last folder or refusal is written as null, not left out, so a reader finds the
// same top-level members in the same order each time.
nlohmann::ordered_json RemoteVault::serialize() const {
  nlohmann::ordered_json out;
  out["vault"] = sync_protocol::encode_hex16(vault);
  out["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  out["created_ms"] = created_ms;
  out["bytes"] = bytes;
  if (const auto* closed = std::get_if<RemoteClosedHere>(&state)) {
    nlohmann::ordered_json s{{"kind", "ClosedHere"},
                             {"store_id", closed->store_id},
                             {"held_vault", sync_protocol::encode_hex16(closed->held_vault)}};
    s["last_folder"] = closed->last_folder
                           ? nlohmann::ordered_json{{"path", closed->last_folder->path},
                                                    {"display_path", closed->last_folder->display_path}}
                           : nlohmann::ordered_json(nullptr);
    out["state"] = std::move(s);
  } else {
    out["state"] = {{"kind", "OnRelay"}};
  }
  out["recover_refused"] = recover_refused ? nlohmann::ordered_json(recover_refused->to_spec().serialize_value())
                                           : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json serialize_rejoin_target(const RejoinTarget& target) {
  if (const auto* ready = std::get_if<TargetReady>(&target)) {
    return {{"kind", "ready"}, {"target", ready->target.serialize()}};
  }
  if (std::holds_alternative<TargetWaiting>(target)) return {{"kind", "waiting"}};
  if (std::holds_alternative<TargetNothing>(target)) return {{"kind", "nothing"}};
  // The three checks above leave only TargetRefused. An alternative added to RejoinTarget needs
  // its own check before this line, or std::get throws.
  const auto& refused = std::get<TargetRefused>(target);
  return {{"kind", "refused"}, {"reason_spec", nlohmann::ordered_json(refused.reason.to_spec().serialize_value())}};
}

// A verdict type with no line here falls through to none, which callers take as permission to go
// on, so a new refusing verdict must be added here.
std::optional<TargetRefusal> rejoin_outcome_for_error(const RollbackVerdict& verdict) {
  if (std::holds_alternative<RollbackRefused>(verdict)) return TargetRefusal{refused_copy_error()};
  if (std::holds_alternative<RollbackUncertified>(verdict)) return TargetRefusal{AppError::lineage_uncertified()};
  if (const auto* rejected = std::get_if<RollbackRejected>(&verdict)) return TargetRefusal{rejected->error};
  return std::nullopt;
}

// The mark is stored before the refusal is built; if storing fails, the caller gets that failure
// and not the refusal.
Result<RejoinTarget> refused_rejoin_target(AppError error, SyncState& state, std::string_view local_vault_id) {
  if (auto marked = state.mark_vault(local_vault_id, RejoinOutcome::NeedsAction); !marked) return fail(marked);
  return TargetRefused{std::move(error)};
}

RemoteVault rejoin_target_entry(const VaultIndexEntry& entry, const std::optional<Key32>& wrapping_key,
                                RecoveryServices& services) {
  // The state is left at the variant's first alternative, RemoteOnRelay, and recover_refused stays
  // empty.
  RemoteVault out;
  out.vault = entry.vault;
  if (wrapping_key) {
    auto label = services.fetch_vault_label(entry, *wrapping_key);
    if (label) out.label = std::move(*label);
  }
  out.created_ms = created_ms_of(entry.created_at);
  out.bytes = entry.bytes;
  return out;
}

Result<RejoinTarget> serve_rejoin_target(RejoinContext& c, SessionKeys& session_keys, const SyncConfig& sync_config,
                                         std::string_view local_vault_id) {
  AccountStore& store = c.reads.store;
  auto synced = c.sync.stored_vault_id(local_vault_id);
  if (!synced) return fail(synced);
  // No relay vault id is stored for this vault, so there is no starting point for either walk.
  if (!*synced) return TargetNothing{};
  const VaultId current = **synced;
  // A locked device still learns the target, without the checks that need the root key.
  std::optional<Key32> wrapping;
  if (auto key = load_unlocked_account_key(session_keys, sync_config, unix_now_secs(c.reads.clock))) {
    wrapping = std::move(*key);
  }
  auto local = vault_root(store, local_vault_id);
  if (!local) return fail(local);

  auto successor = resolve_vault_successor(c.reads, current);
  if (!successor) return fail(successor);
  if (*successor) {
    const VaultSuccessor& s = **successor;
    // A successor entry without a root gives the rollback check nothing to compare, so it is
    // refused even when the device is locked.
    if (!s.entry.root) return refused_rejoin_target(AppError::lineage_uncertified(), c.state, local_vault_id);
    if (wrapping) {
      auto read = read_rejoin_root(c.reads, *wrapping, s.entry.vault, *s.entry.root);
      if (!read) return fail(read);
      // The certificate travels with the value expected of it. Without one, refuse_rollback still
      // runs and receives an empty optional.
      std::optional<Certified> certified;
      if (s.certificate) certified = Certified{*s.certificate, s.expected};
      auto verdict = refuse_rollback(store, *local, RelayClaim{*s.entry.root, read->record.epoch, s.entry.vault},
                                     read->root_key, certified);
      if (!verdict) return fail(verdict);
      auto judged = judge(*verdict, c.state, local_vault_id);
      if (!judged) return fail(judged);
      if (*judged) return std::move(**judged);
    }
    return TargetReady{rejoin_target_entry(s.entry, wrapping, c.transitions)};
  }

  // Only this second path starts from the local root, so a missing record is refused here, whereas
  // the path above hands it on to refuse_rollback.
  if (!*local) return refused_rejoin_target(no_rejoin_record_error(), c.state, local_vault_id);
  auto root = resolve_root_successor(c.reads, (*local)->root);
  if (!root) return fail(root);
  if (std::holds_alternative<RootWaiting>(*root)) return TargetWaiting{};
  const auto* found = std::get_if<RootFound>(&*root);
  // A walk that found no root and a found root that names no generation end in the same refusal.
  if (!found || !found->record.generation) {
    return refused_rejoin_target(rejoin_target_gone_error(), c.state, local_vault_id);
  }
  const VaultId generation = *found->record.generation;
  // The walk led back to the vault this one already syncs with, so there is nothing to join.
  if (generation == current) return TargetNothing{};
  if (wrapping) {
    auto key = open_relay_root(*wrapping, found->record.root, found->record.blob);
    if (!key) return fail(key);
    std::optional<Certified> certified;
    // Two layers are tested because the certificate may be absent at either one; both must hold
    // before it is dereferenced twice.
    if (found->certificate && *found->certificate) certified = Certified{**found->certificate, found->expected};
    auto verdict = refuse_rollback(store, *local, RelayClaim{found->record.root, found->record.epoch, generation},
                                   *key, certified);
    if (!verdict) return fail(verdict);
    auto judged = judge(*verdict, c.state, local_vault_id);
    if (!judged) return fail(judged);
    if (*judged) return std::move(**judged);
  }
  // The walk gives only the vault id; creation time, size and label need the entry from the
  // relay's list.
  auto list = list_relay_vaults_with_session(c.reads.shared, store, c.reads.clock, c.reads.pacing);
  if (!list) return fail(list);
  for (const auto& entry : list->vaults) {
    if (entry.vault == generation) return TargetReady{rejoin_target_entry(entry, wrapping, c.transitions)};
  }
  // A generation absent from the list is still ready, but carries only its id: no label, and 0 for
  // both created_ms and bytes.
  RemoteVault bare;
  bare.vault = generation;
  return TargetReady{std::move(bare)};
}

}  // namespace tovel::sync
