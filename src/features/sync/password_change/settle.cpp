/*
 * Closes a master-password change that stopped part-way, and brings vault roots in line with
 * changes made on other devices. Settling tries the presented wrapping key on the staged kit seed
 * and vault rows, asks the relay which seed it holds, then finishes the change, lets it go, or
 * leaves the staged state for a later attempt. Adoption and classification both set the root held
 * in the store against the relay's record: the first takes over the relay's root when only that
 * one opens under the key, the second notes when it no longer opens. A failed relay read is
 * treated as "not known yet" and changes nothing.
 */
#include "features/sync/password_change/settle.hpp"

#include <algorithm>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/keys/bound.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/pending.hpp"
#include "features/sync/password_change/run.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::password_change";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// A blob that does not decode gives the same false as a key that does not fit.
bool dek_opens(const Key32& key, const VaultId& vault, ByteView stored) {
  auto wrapped = decode_wrapped_dek(stored);
  return wrapped && sync_protocol::unwrap_dek(key, vault, *wrapped).has_value();
}

Result<void> finish_with(const SettleInput& in, const std::vector<PendingRewrap>& rows) {
  return finish_password_change(
      FinishInput{in.sync, in.session_keys, in.store, in.email, in.credential, rows, in.random, in.clock});
}

// Part one of the settling: true when the change was let go because the account already holds
// the change's password through another device's change.
Result<bool> let_go_if_account_moved(const SettleInput& in) {
  const Key32& key = in.credential.wrapping_key;
  auto kit = recovery_kit(in.store);
  if (!kit) return fail<bool>(std::move(kit.error()));
  if (!*kit || !(*kit)->new_wrapped_seed) return false;
  // The staged seed is opened as the generation after the kit's current one: a kit at generation 4
  // has its staged seed tried as 5. If it does not open, the key is not from this change's new
  // password.
  if (!open_kit_seed(key, (*kit)->kit_generation + 1, *(*kit)->new_wrapped_seed)) return false;

  auto rows = pending_rewraps(in.store);
  if (!rows) return fail<bool>(std::move(rows.error()));
  // Each row is tried before anything is written, because the later loop stores these wrappings as
  // the vaults' own. One that does not decode is an error; one that does not open only means the
  // change stays.
  for (const PendingRewrap& row : *rows) {
    auto wrapped = decode_wrapped_dek(row.new_wrapped);
    if (!wrapped) return fail<bool>(std::move(wrapped.error()));
    if (!sync_protocol::unwrap_dek(key, row.vault_id, *wrapped)) return false;
  }

  auto record = get_kit_seed_with_session(in.shared, in.store, in.clock, in.pacing);
  if (!record) {
    log::warn(kTarget, "could not read the relay's recovery kit to settle a password change at sign-in; leaving it open",
              {{"error", record.error().message()}});
    return false;
  }
  // With the local kit at generation 4, a relay record at 4 keeps the change open, while one at 5
  // or later lets it go if its seed opens under this key and is not this change's own. This
  // change's own seed on the relay means it flipped, which is for the finishing path to handle.
  if (!*record || compare_kit_with_relay(**kit, *record) == KitComparison::ThisChange ||
      (*record)->kit_generation < (*kit)->kit_generation + 1 ||
      !open_kit_seed(key, (*record)->kit_generation, (*record)->blob)) {
    return false;
  }

  log::info(kTarget, "the account already holds this device's unfinished password change's password; letting the "
                     "change go");
  for (const PendingRewrap& row : *rows) {
    auto held = vault_root(in.store, row.local_vault_id);
    if (!held) return fail<bool>(std::move(held.error()));
    if (*held) continue;  // left to root adoption
    auto stored = in.sync.stored_vault_id(row.local_vault_id);
    if (!stored) return fail<bool>(std::move(stored.error()));
    // The staged wrapping was opened for the row's vault id, so a vault now stored under another
    // id, or none, keeps the key it has.
    if (!*stored || **stored != row.vault_id) continue;
    if (auto r = in.sync.store_wrapped_dek(row.local_vault_id, row.new_wrapped); !r) return fail<bool>(r.error());
  }
  // The rows go only after their wrappings are stored, so an error in the loop above leaves them
  // in place for another try.
  if (auto r = clear_pending_rewraps(in.store); !r) return fail<bool>(r.error());
  if (auto r = settle_credential_change(in.store); !r) return fail<bool>(r.error());
  // The staged seed is dropped last because it is what the check at the top looks for: a stop
  // before this point lets the next sign-in take the same path again with no rows. The current
  // seed and its generation stay as they were.
  RecoveryKitRow unstaged = **kit;
  unstaged.new_wrapped_seed.reset();
  unstaged.key_epoch.reset();
  if (auto r = install_recovery_kit(in.store, unstaged); !r) return fail<bool>(r.error());
  return true;
}

// The rows are all put: finished when they open under the key and the relay shows the flip.
Result<void> finish_if_flipped(const SettleInput& in, const std::vector<PendingRewrap>& rows) {
  // The local test comes first, so a key from another password never costs a relay call. Success
  // is also returned when the change stays open; a caller has to read the pending rows again to
  // tell.
  auto opens = open_pending_rewraps(in.store, rows, in.credential.wrapping_key);
  if (!opens) return fail<void>(std::move(opens.error()));
  if (!*opens) return {};
  auto resumable =
      resume_password_change(in.shared, in.store, in.credential.wrapping_key, in.at_sign_in, in.clock, in.pacing);
  if (!resumable) return fail<void>(std::move(resumable.error()));
  if (!*resumable) return {};
  return finish_with(in, rows);
}

// True for an empty list, which lets a change that staged only the kit go on to the relay check.
bool all_put(const std::vector<PendingRewrap>& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const PendingRewrap& row) { return row.put_done; });
}

void unavailable(std::string_view local_vault_id, const AppError& error) {
  log::warn(kTarget, "password-change classification unavailable",
            {{"local_vault_id", std::string(local_vault_id)}, {"error", error.message()}});
}

}  // namespace

Result<std::optional<KitSeedRecord>> get_kit_seed_with_session(SharedRelayClient& shared, AccountStore& store,
                                                               const Clock& clock, const RelayPacing& pacing) {
  return with_locked_session<std::optional<KitSeedRecord>>(
      shared, store, clock, [&](RelayClient& client) { return get_kit_seed(client, pacing); }, pacing);
}

Result<std::optional<RootRecord>> get_root_record_with_session(SharedRelayClient& shared, AccountStore& store,
                                                               const RootId& root, const Clock& clock,
                                                               const RelayPacing& pacing) {
  return with_locked_session<std::optional<RootRecord>>(
      shared, store, clock, [&](RelayClient& client) { return get_root_record(client, root, pacing); }, pacing);
}

// Answers whether the relay has taken this change. A staged seed is compared with the relay's
// record; without one, the kit's current seed must open under the key.
Result<bool> resume_password_change(SharedRelayClient& shared, AccountStore& store, const Key32& key,
                                    bool at_sign_in, const Clock& clock, const RelayPacing& pacing) {
  auto kit = recovery_kit(store);
  if (!kit) return fail<bool>(std::move(kit.error()));
  // With no kit there is nothing to compare, so only a login the relay has just accepted counts as
  // proof; a local unlock does not.
  if (!*kit) return at_sign_in;
  if (!(*kit)->new_wrapped_seed) return open_kit_seed(key, (*kit)->kit_generation, (*kit)->wrapped_seed).has_value();
  auto record = get_kit_seed_with_session(shared, store, clock, pacing);
  if (!record) {
    log::warn(kTarget, "could not read the relay's recovery kit to resume a password change; leaving it open",
              {{"error", record.error().message()}});
    return false;
  }
  return compare_kit_with_relay(**kit, *record) == KitComparison::ThisChange;
}

Result<void> settle_password_change_at_sign_in(const SettleInput& in) {
  if (in.at_sign_in) {
    // This has to run before the finishing path, which waits for this change's own seed on the
    // relay. After another device's change that seed is not there, and the staged state would stay
    // open.
    auto let_go = let_go_if_account_moved(in);
    if (!let_go) return fail<void>(std::move(let_go.error()));
    if (*let_go) return {};
  }

  auto rows = pending_rewraps(in.store);
  if (!rows) return fail<void>(std::move(rows.error()));
  auto change = open_credential_change(in.store);
  if (!change) return fail<void>(std::move(change.error()));

  // A change from version 1 to 2 is left alone here; one from 2 to 1 goes on at sign-in once its
  // rows are put.
  if (*change && (*change)->from_kdf != (*change)->to_kdf) {
    // A re-tune is settled only by a sign-in back to version 1.
    if (!in.at_sign_in || (*change)->to_kdf != 1) return {};
    if (!all_put(*rows)) return {};
    return finish_if_flipped(in, *rows);
  }

  // No rows but a staged kit seed falls through to the relay check below.
  if (rows->empty()) {
    auto kit = recovery_kit(in.store);
    if (!kit) return fail<void>(std::move(kit.error()));
    if (!*kit || !(*kit)->new_wrapped_seed) {
      // Begun but nothing staged: only the sign-in's login tells which password the relay took.
      if (in.at_sign_in && *change && (*change)->to_kdf == 1) return finish_with(in, *rows);
      return {};
    }
  }
  if (!all_put(*rows)) return {};
  return finish_if_flipped(in, *rows);
}

// Success from settling does not say whether anything closed, so the rows are read before and
// after. Two rows before and none after names both vaults; if any remain, the list is empty.
// Vaults of a change that was let go are named too.
Result<std::vector<std::string>> settle_password_change_naming_vaults(const SettleInput& in) {
  using Out = std::vector<std::string>;
  auto before = pending_rewraps(in.store);
  if (!before) return fail<Out>(std::move(before.error()));
  if (auto settled = settle_password_change_at_sign_in(in); !settled) return fail<Out>(std::move(settled.error()));
  Out finished;
  if (before->empty()) return finished;
  auto after = pending_rewraps(in.store);
  if (!after) return fail<Out>(std::move(after.error()));
  if (!after->empty()) return finished;
  for (const PendingRewrap& row : *before) finished.push_back(row.local_vault_id);
  return finished;
}

// Gives false both for a malformed blob and for a wrong key; a caller that must tell them apart
// decodes first, as the classification does.
bool open_relay_rewrapped_root(const Key32& key, const RootId& root, sync_protocol::ByteView wrapped_root) {
  auto wrapped = decode_wrapped_root(wrapped_root);
  return wrapped && sync_protocol::unwrap_root(key, root, *wrapped).has_value();
}

// Returns the vault's generation key when it could be derived. An empty result does not mean
// nothing was adopted, since the root may already have been replaced by then.
std::optional<Key32> adopt_rewrapped_root(const AdoptInput& in) {
  auto held = vault_root(in.store, in.local_vault_id);
  if (!held || !*held) return std::nullopt;
  const VaultRootRow& row = **held;
  if (open_relay_rewrapped_root(in.key, row.root, row.wrapped_root)) return std::nullopt;

  auto record = get_root_record_with_session(in.shared, in.store, row.root, in.clock, in.pacing);
  if (!record || !*record) return std::nullopt;
  const RootRecord& relay = **record;
  // The relay's root must open under the key before it replaces the held one; otherwise the vault
  // would be left with a root this password cannot open.
  if (!open_relay_rewrapped_root(in.key, row.root, relay.blob)) return std::nullopt;

  const log::Fields fields = {{"local_vault_id", in.local_vault_id}};
  Blob kit_wrap;
  std::optional<std::uint64_t> rotation;
  // The relay's kit wrap is kept only if it verifies against the local kit; if the check fails or
  // cannot be made, a new wrap is built.
  auto verified = verify_root_kit_wrap(in.key, in.store, row.root, relay.kit_wrap, relay.blob);
  Result<Blob> settled = (verified && *verified)
                             ? Result<Blob>(relay.kit_wrap)
                             : rewrap_vault_root_under_kit(in.key, in.key, in.store, row.root, relay.blob, in.random);
  // A rotation is recorded only beside a non-empty wrap. If it cannot be read, the wrap is dropped
  // as well, so the row never holds one without the other.
  if (settled && !settled->empty()) {
    auto current = kit_rotation(in.store);
    if (current) rotation = *current;
    else settled = fail<Blob>(std::move(current.error()));
  }
  if (settled) {
    kit_wrap = std::move(*settled);
  } else {
    log::warn(kTarget,
              "could not settle this root's recovery-kit wrap while adopting the re-wrapped root; the next unlock's "
              "repair is what fills it",
              fields);
    rotation.reset();
  }

  // Root id, generation and epoch carry over from the held row; only the wraps and the rotation
  // change.
  VaultRootRow adopted = row;
  adopted.wrapped_root = relay.blob;
  adopted.kit_wrap = kit_wrap;
  adopted.kit_rotation = rotation;
  if (auto set = set_vault_root(in.store, adopted); !set) {
    log::warn(kTarget, "could not adopt the relay's re-wrapped vault root", fields);
    return std::nullopt;
  }
  // The store already has the new root, so a failed cache write is logged and adoption goes on.
  if (auto cached = write_sync_root_cache(in.sync, in.local_vault_id, row.root, relay.blob, row.epoch, kit_wrap);
      !cached) {
    log::warn(kTarget, "could not cache the relay's re-wrapped vault root", fields);
  }
  log::info(kTarget, "adopted the vault root re-wrapped by another device's master-password change", fields);

  // A key derived for any generation but the caller's current one would not fit the vault, so none
  // is returned.
  if (!in.current_generation || row.generation != *in.current_generation) return std::nullopt;
  auto root_key = open_wrapped_root(in.key, row.root, relay.blob);
  if (!root_key) return std::nullopt;
  Key32 generation_key = sync_protocol::derive_generation_key(root_key->view(), row.generation);
  if (auto sealed = rewrap_dek(in.key, row.generation, generation_key.view(), in.random)) {
    (void)in.sync.store_wrapped_dek(in.local_vault_id, *sealed);  // a failure leaves the unlock to derive it again
  }
  return generation_key;
}

// Returns before the last step record no time, so the next call tries again instead of waiting out
// the interval.
void classify_password_change(const ClassifyInput& in) {
  auto last = in.memory.last_classified(in.local_vault_id);
  if (!last) {
    unavailable(in.local_vault_id, last.error());
    return;
  }
  // A clock that went backwards also counts as recent.
  if (*last && (in.now < **last || in.now - **last < kClassificationInterval)) return;

  auto key = load_unlocked_account_key(in.session_keys, in.config, unix_now_secs(in.clock));
  if (!key) return;

  auto vault = in.sync.stored_vault_id(in.local_vault_id);
  if (!vault) return unavailable(in.local_vault_id, vault.error());
  auto dek = in.sync.wrapped_dek(in.local_vault_id);
  if (!dek) return unavailable(in.local_vault_id, dek.error());
  if (!*vault || !*dek) return;
  // The key must open the vault's local data key and held root first. Only then does a relay root
  // that stays shut point to a change elsewhere rather than to a stale key here.
  if (!dek_opens(*key, **vault, **dek)) return;

  auto held = vault_root(in.store, in.local_vault_id);
  if (!held) return unavailable(in.local_vault_id, held.error());
  if (!*held || (*held)->generation != **vault) return;
  if (!open_relay_rewrapped_root(*key, (*held)->root, (*held)->wrapped_root)) return;

  auto record = get_root_record_with_session(in.shared, in.store, (*held)->root, in.clock, in.pacing);
  if (!record || !*record) return;
  // A record that does not decode says nothing about the password: the flag stays as it is, but
  // the time is still recorded.
  if (decode_wrapped_root((*record)->blob)) {
    const bool opens = open_relay_rewrapped_root(*key, (*held)->root, (*record)->blob);
    // Written both ways, so a relay root that opens again clears an earlier flag.
    if (auto set = in.memory.set_password_changed_elsewhere(in.local_vault_id, !opens); !set) {
      unavailable(in.local_vault_id, set.error());
    }
    if (!opens) {
      log::warn(kTarget, "the password was changed on another device — enter the new one",
                {{"local_vault_id", std::string(in.local_vault_id)}});
    }
  }
  if (auto recorded = in.memory.record_classified(in.local_vault_id, in.now); !recorded) {
    unavailable(in.local_vault_id, recorded.error());
  }
}

}  // namespace tovel::sync
