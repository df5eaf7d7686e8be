/*
 * Brings a vault's keys into memory, choosing the path by whether the sync store already holds a
 * vault id. Without one, a root is minted, staged, published and written to both stores before its
 * keys are cached. With one, the root held on the device is opened, and the wrapped data key
 * serves as the fallback. Once the identity has been written, a later call takes the second path,
 * so an interrupted first unlock does not mint another identity from then on.
 */
#include "features/sync/keys/unlock.hpp"

#include "features/sync/account/records.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/held_root.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::keys::unlock";

// An unset hook counts as success. An error from the hook is returned as it is, and the callers
// stop on it without undoing the steps already made.
Result<void> step_done(const UnlockContext& context, UnlockStep step) {
  return context.after_step ? context.after_step(step) : Result<void>{};
}

// A vault that never synced: a fresh root staged as an "enable" transition before the relay hears
// of it, then the relay, the account store's root row, the sync identity, the transition cleared
// and the keys, in that order, so an interruption leaves the transition for its machinery.
Result<void> enable_new_vault(const UnlockContext& context, std::string_view local_vault_id,
                              sync_protocol::KeyView wrapping_key) {
  auto minted = mint_vault_root(wrapping_key, context.random);
  if (!minted) return std::unexpected(std::move(minted.error()));
  // The absent predecessor makes this a founding publish: when `resume_unfinished_root_publish`
  // picks up the marker, it puts the root and then binds the generation to it.
  const RootPublish publish{minted->root, minted->wrapped_root, minted->vault, std::nullopt};
  // The marker holds the wrapped root and the generation, which is enough to repeat the publish
  // with the same identity after a stop. Staged after the relay write, a stop in between would
  // lose the minted root.
  if (auto r = stage_pending_transition(context.account, local_vault_id, transition::Enable{publish}); !r) return r;
  if (auto r = step_done(context, UnlockStep::TransitionStaged); !r) return r;

  auto keys = publish_new_vault_keys(context.client, context.account, wrapping_key, publish, context.random,
                                     context.pacing);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (auto r = step_done(context, UnlockStep::KeysPublished); !r) return r;

  // An unreadable earlier row counts as none: it only names the history key to let go of.
  std::optional<RootId> previous;
  // This has to be read before `set_vault_root` below replaces the row, or the earlier root would
  // no longer be known when the history key is switched.
  if (auto row = vault_root(context.account, local_vault_id); row && *row) previous = (*row)->root;
  auto rotation = kit_rotation(context.account);
  if (!rotation) return std::unexpected(std::move(rotation.error()));

  VaultRootRow row;
  row.local_vault_id = std::string(local_vault_id);
  row.root = keys->root;
  row.wrapped_root = keys->wrapped_root;
  row.generation = keys->vault;
  row.epoch = 0;
  row.kit_wrap = keys->kit_wrap;
  // Without a kit wrap the rotation stays unset, the same rule the resume follows for its row.
  if (!row.kit_wrap.empty()) row.kit_rotation = *rotation;
  if (auto r = set_vault_root(context.account, row); !r) return r;
  if (auto r = step_done(context, UnlockStep::RootRecorded); !r) return r;

  // The identity's root facts are taken from the row just stored, so the account store and the
  // sync store describe the same root.
  if (auto r = context.sync.write_identity(local_vault_id, keys->vault, keys->wrapped_dek, identity_root_of(row)); !r) {
    return r;
  }
  if (auto r = step_done(context, UnlockStep::IdentityWritten); !r) return r;

  if (auto r = clear_pending_transition(context.account, local_vault_id); !r) return r;
  if (auto r = step_done(context, UnlockStep::TransitionCleared); !r) return r;

  // The keys come after all the stored state. If the unlock stops before this point but after the
  // identity was written, the next call opens them through `unlock_synced_vault`.
  if (auto r = context.keys.insert_generation_key(keys->vault, std::move(keys->generation_key)); !r) return r;
  if (auto r = context.keys.switch_history_key(context.sync, context.account, local_vault_id, previous, keys->root,
                                               std::move(keys->history_key));
      !r) {
    return r;
  }
  return step_done(context, UnlockStep::KeysCached);
}

// A vault that synced before: its held root, or its older wrapped data key.
Result<void> unlock_synced_vault(const UnlockContext& context, std::string_view local_vault_id,
                                 sync_protocol::KeyView wrapping_key) {
  // The id is read anew rather than passed in, so its absence is handled here as well.
  auto again = context.sync.stored_vault_id(local_vault_id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::unexpected(AppError::sync("vault is not enabled for sync"));
  const VaultId vault = **again;
  auto held = resume_held_vault_root(context.account, context.sync, local_vault_id, vault);
  if (!held) return std::unexpected(std::move(held.error()));

  // Holds the error from opening the root while the fallback is tried; it matters only if there is
  // no wrapped data key either.
  std::optional<AppError> kept;
  bool unlocked = false;
  if (*held) {
    auto opened = open_vault_root(**held, vault, wrapping_key);
    if (opened) {
      if (auto r = cache_vault_keys(context.keys, (*held)->root, vault, std::move(*opened)); !r) return r;
      unlocked = true;
    } else {
      log::warn(kTarget, "the held vault root does not open under this key; falling back to the wrapped DEK",
                {{"local_vault_id", local_vault_id}, {"error", opened.error().message()}});
      // Failing to open the held root does not end the unlock, whereas failing to cache keys that
      // did open returns at once.
      kept = std::move(opened.error());
    }
  }
  if (!unlocked) {
    auto stored = context.sync.wrapped_dek(local_vault_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Both ways are exhausted here, and the refusal is built with the earlier error, if the root
    // was tried at all.
    if (!*stored) return std::unexpected(missing_record_refusal(std::move(kept)));
    auto data_key = open_wrapped_dek(wrapping_key, vault, **stored);
    if (!data_key) return std::unexpected(std::move(data_key.error()));
    // The fallback yields the generation key alone, as there is no opened root to take other keys
    // from.
    if (auto r = context.keys.insert_generation_key(vault, std::move(*data_key)); !r) return r;
  }
  // Sync is switched on only after one of the two ways has put keys in the cache; every failure
  // above leaves the flag as it was.
  return context.sync.set_sync_enabled(local_vault_id, true);
}

}  // namespace

Result<void> unlock_vault_keys(const UnlockContext& context, std::string_view local_vault_id,
                               sync_protocol::KeyView wrapping_key) {
  auto stored = context.sync.stored_vault_id(local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return enable_new_vault(context, local_vault_id, wrapping_key);
  return unlock_synced_vault(context, local_vault_id, wrapping_key);
}

}  // namespace tovel::sync
