/*
 * Carries out three changes to a synced vault: replacing its root, binding the held root to the
 * relay again, and moving to a fresh generation under the same root. The first and the last work
 * out the whole transition, with its keys and certificate, before they stage it, so an error up to
 * that point leaves no new transition to resolve. Resolution then does the relay step and decides
 * whether the label goes out. The second writes to the relay directly and brings the local root
 * row into line only after that write succeeded.
 */
#include "features/sync/identity/verbs.hpp"

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/recovery/forward.hpp"
#include "features/sync/transition/resolve.hpp"
#include "features/sync/transition/successor.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::identity";

// Whether the held root was retired for a successor that provably descends from it: then the vault
// is to be rejoined, not given an identity of its own. A successor whose record is gone or whose
// root this account cannot open proves nothing.
Result<bool> moved_on_by_another_device(TransitionContext& c, const HeldRoot& held, const RootRecord& record) {
  // Both are needed: a retired root that names no successor gives nothing to follow or to prove.
  if (!record.retired || !record.successor) return false;
  auto successor = fetch_root_record(c, *record.successor);
  if (!successor) return fail(successor);
  if (!*successor) return false;
  // Decoding is checked apart from opening so that the two failures differ: a malformed blob is an
  // error, while a well-formed one that does not open under the account key just answers false.
  if (auto decoded = decode_wrapped_root((*successor)->blob); !decoded) return fail(decoded);
  auto key = open_wrapped_root(c.account_key, *record.successor, (*successor)->blob);
  if (!key) return false;
  // The certificate comes from the held root's record, not from the successor's. A refused and an
  // unproven successor both answer false, and the caller then goes on to mint a root of its own.
  auto proof = prove_successor_lineage(c.store, held, *record.successor, *key, record.successor_certificate);
  if (!proof) return fail(proof);
  return std::holds_alternative<SuccessorProven>(*proof);
}

// The staged transition carried out; the label goes out again once it was.
Result<void> resolve_staged(const IdentityVerb& verb) {
  auto outcome = resolve_lineage_transition(verb.context, std::nullopt);
  if (!outcome) return fail(outcome);
  // StillPending becomes an error so that no caller reports success while the transition is
  // unfinished. Only Handled sends the label; other outcomes return success without it.
  if (*outcome == TransitionOutcome::StillPending) return std::unexpected(AppError::transition_pending());
  if (*outcome == TransitionOutcome::Handled && verb.label) republish_vault_label(verb.context, *verb.label);
  return {};
}

}  // namespace

Result<void> start_new_vault_identity(const IdentityVerb& verb) {
  TransitionContext& c = verb.context;
  auto synced = require_synced_vault(c.sync, c.local_vault_id);
  if (!synced) return fail(synced);
  const auto held = held_vault_root(c.sync, c.store, c.local_vault_id);
  if (!held) return std::unexpected(AppError::sync("this vault has no key to replace. Rebuild sync state"));
  auto record = fetch_root_record(c, held->root);
  if (!record) return fail(record);
  if (*record) {
    auto moved = moved_on_by_another_device(c, *held, **record);
    if (!moved) return fail(moved);
    if (*moved) {
      return std::unexpected(
          AppError::sync("another device has already moved this vault to a new synced copy. Rejoin it instead"));
    }
  }
  // The relay's generation wins over the local one. If the record names G2 and the sync store
  // still says G1, the transition starts from G2; G1 is used only when the record is missing or
  // names no generation.
  const VaultId current = *record && (*record)->generation ? *(*record)->generation : *synced;

  auto minted = mint_vault_root(c.account_key, c.random);
  if (!minted) return fail(minted);
  auto marker = record_root_lineage(
      c.account_key, c.store,
      NewRootLineage{minted->root, minted->wrapped_root, {sync_protocol::LineageSubjectKind::Root, held->root},
                     held->root},
      c.random);
  if (!marker) return fail(marker);
  // Two different failures are told apart here: recording the lineage can fail with its own error,
  // or succeed without a marker, which turns into the password error. The certificate must exist
  // before staging because both kinds of transition carry it.
  auto certificate = require_lineage_marker(std::move(*marker));
  if (!certificate) return fail(certificate);
  RootPublish publish{minted->root, minted->wrapped_root, minted->vault, held->root};
  // A relay that lost the held root's record has nothing to retire: the new root is published as
  // its successor straight away, as a won retire would go on.
  const PendingTransition staged =
      *record ? PendingTransition(transition::NewRoot{held->root, current, std::move(publish), std::move(*certificate)})
              : PendingTransition(transition::EnableCertified{std::move(publish), std::move(*certificate)});
  // From here on the transition is stored, so an error in the next step leaves it for a later
  // resolution, which must not mint a second root.
  if (auto r = stage_verb_transition(verb, staged); !r) return r;
  if (auto r = resolve_staged(verb); !r) return r;
  log::info(kTarget, "the vault was given a new permanent identity", {{"local_id", c.local_vault_id}});
  return {};
}

Result<void> reestablish_vault_identity(const IdentityVerb& verb) {
  TransitionContext& c = verb.context;
  auto synced = require_synced_vault(c.sync, c.local_vault_id);
  if (!synced) return fail(synced);
  auto held = held_vault_root(c.sync, c.store, c.local_vault_id);
  if (!held) return std::unexpected(AppError::sync("this vault has no permanent identity to re-establish"));
  if (auto decoded = decode_wrapped_root(held->wrapped_root); !decoded) return fail(decoded);
  // The root is opened before the relay is asked, so a root that this account key cannot open ends
  // the verb with nothing written.
  auto root_key = open_wrapped_root(c.account_key, held->root, held->wrapped_root);
  if (!root_key) return fail(root_key);

  // The root is bound to the generation the sync store names, which may differ from the one in the
  // held row; the row is brought into line after the write.
  const RootToRestore restore{held->root, held->wrapped_root, *root_key, *synced};
  auto kit_wrap = with_relay_session<Bytes>(
      c.relay, c.store, c.clock,
      [&] { return fenced_restore_root(c.relay, c.account_key, c.store, restore, c.random, c.pacing); }, c.pacing);
  if (!kit_wrap) {
    // The error is handed to the vault's state before it is returned. If that bookkeeping fails,
    // its error is returned in place of the relay's.
    if (auto flagged = c.state.flag_write_refused(c.local_vault_id, kit_wrap.error()); !flagged) return fail(flagged);
    return fail(kit_wrap);
  }

  auto rotation = kit_rotation(c.store);
  if (!rotation) return fail(rotation);
  held->generation = *synced;
  held->kit_wrap = std::move(*kit_wrap);
  // An empty wrap means there is no kit, so no rotation is stored with it. With the account at
  // rotation 3, a non-empty wrap is recorded with 3 and an empty one with none.
  held->kit_rotation = held->kit_wrap.empty() ? std::nullopt : std::optional<std::uint64_t>(*rotation);
  // The row is saved before the relay-lost state is cleared, so a failed save leaves the vault
  // still marked as lost and the verb can be run again.
  if (auto r = set_vault_root(c.store, *held); !r) return r;
  if (auto r = c.state.clear_relay_lost(c.local_vault_id); !r) return r;
  log::info(kTarget, "the vault's identity was re-established on the relay", {{"local_id", c.local_vault_id}});
  return {};
}

Result<void> hand_over_vault_generation(const IdentityVerb& verb) {
  TransitionContext& c = verb.context;
  auto row = vault_root(c.store, c.local_vault_id);
  if (!row) return fail(row);
  std::optional<HeldRoot> held = std::move(*row);
  // A root row is enough to go on, whatever the sync store says. Only without one must the store
  // name a generation, from which the row may be seeded again.
  if (!held) {
    auto synced = require_synced_vault(c.sync, c.local_vault_id);
    if (!synced) return fail(synced);
    held = held_vault_root(c.sync, c.store, c.local_vault_id);
    if (!held) {
      return std::unexpected(AppError::sync("this vault has no synced copy to hand over. Rebuild sync state"));
    }
  }
  if (auto decoded = decode_wrapped_root(held->wrapped_root); !decoded) return fail(decoded);
  auto root_key = open_wrapped_root(c.account_key, held->root, held->wrapped_root);
  if (!root_key) return fail(root_key);

  auto record = fetch_root_record(c, held->root);
  if (!record) return fail(record);
  // Unlike a new root, a hand-over cannot go on without the record, because the next epoch is
  // counted from it.
  if (!*record) return std::unexpected(AppError::relay_lost());
  const VaultId current = (*record)->generation.value_or(held->generation);
  VaultId fresh{};
  if (auto filled = c.random.fill(fresh); !filled) {
    return std::unexpected(random_source_error("hand over generation: ", filled.error()));
  }
  // The relay takes the hand-over only at the epoch after its own, whatever this device recorded.
  const std::uint64_t next_epoch = (*record)->epoch + 1;

  // The certificate is the hand-over record a rejoining device opens and checks.
  auto certificate = seal_handover_record(*root_key, HandoverRecord{held->root, fresh, current, next_epoch}, c.random);
  if (!certificate) return fail(certificate);
  // The transition repeats the root, both generations and the epoch sealed in the certificate, and
  // they must stay equal. With the relay at epoch 7 both say 8, even if this device last recorded
  // 5.
  transition::Handover staged{held->root, current, fresh, next_epoch, std::move(*certificate), {}};
  {
    // The verifier is derived from the fresh generation, not the current one: root key to
    // generation key to write capability to its hash. Only the hash enters the transition, and the
    // inner scope wipes the two keys before anything is staged.
    const Key32 generation_key = sync_protocol::derive_generation_key(*root_key, fresh);
    const Key32 capability = sync_protocol::derive_write_capability(generation_key);
    staged.write_verifier = sync_protocol::sha256(capability.view());
  }
  if (auto r = stage_verb_transition(verb, staged); !r) return r;
  return resolve_staged(verb);
}

}  // namespace tovel::sync
