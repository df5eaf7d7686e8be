/*
 * Runs a master-password change from end to end. run_password_change derives both credentials and
 * calls attempt_change, which resumes staged rows or sweeps the vaults, settles the kit with the
 * relay, begins a key epoch, stages rows and kit seed, and hands over to the relay change.
 * finish_password_change then promotes the staged values on this device and clears them. The
 * account store carries the state between these steps, so staging has to come before the relay
 * calls that depend on it. check_password_on_relay stands apart and only tests a password by
 * logging in.
 */
#include "features/sync/password_change/run.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/keys/bound.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/pending.hpp"
#include "features/sync/password_change/relay_change.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::password_change";
// Compared for exact equality with an error's text in kit_will_not_open_error, so a change to the
// wording there or here breaks the match.
constexpr std::string_view kKitWillNotOpen = "this device's recovery kit will not open under its password";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

sync_protocol::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<AccountCredential> derive_credential(std::string_view email, std::string_view password, std::uint8_t version,
                                            std::string_view origin) {
  // The relay origin goes into the derivation beside email, password and version, so all four have
  // to be the same for the keys to come out the same.
  auto keys = sync_protocol::derive_account_keys(email, password, version, bytes_of(origin));
  if (!keys) return fail<AccountCredential>(AppError::sync(keys.error().message()));
  return std::move(*keys);
}

// Both credentials are wiped however the change ends.
struct WipedCredential {
  AccountCredential keys;
  ~WipedCredential() { zeroize_credential(keys); }
};

Result<void> step_done(const PasswordChange& c, ChangeStep step) {
  // The callback is optional. When set, its error ends the change right after the named step, with
  // what was stored so far left in place.
  if (c.after_step) return c.after_step(step);
  return {};
}

// A vault the change re-wraps: its data key and, with a root on record, the root.
struct SweepEntry {
  std::string local_vault_id;
  VaultId vault_id{};
  Key32 data_key;
  std::optional<RootId> root;
  std::optional<Key32> root_key;
};

// No entry and not refused: the vault has nothing the change carries over.
struct OpenedUnderOld {
  std::optional<SweepEntry> entry;
  bool refused = false;  // a key is there but the old password does not open it
};

// Opens one vault in one of two ways. With a root on record, the root is unwrapped and the data
// key derived from it; otherwise the identity's own wrapped data key is unwrapped. The answer is
// an entry, a refusal when the old key does not fit, or neither when there is no usable data key.
Result<OpenedUnderOld> open_vault_keys(AccountStore& store, KeyView old_key, const Vault& vault,
                                       const IdentitySummary& summary) {
  auto held = vault_root(store, vault.id);
  if (!held) return fail<OpenedUnderOld>(std::move(held.error()));
  SweepEntry entry;
  entry.local_vault_id = vault.id;
  // The caller must have checked that the summary has a vault id; sweep_vaults skips the vaults
  // without one before it calls this.
  entry.vault_id = *summary.vault_id;
  if (!*held) {
    if (!summary.wrapped_dek) return OpenedUnderOld{};
    auto wrapped = decode_wrapped_dek(*summary.wrapped_dek);
    if (!wrapped) return OpenedUnderOld{};  // damage: this vault has nothing the change can carry over
    auto key = sync_protocol::unwrap_dek(old_key, entry.vault_id, *wrapped);
    if (!key) return OpenedUnderOld{std::nullopt, true};
    entry.data_key = std::move(*key);
    return OpenedUnderOld{std::move(entry), false};
  }
  auto wrapped = decode_wrapped_root((*held)->wrapped_root);
  // Unlike a damaged data key above, a root record that does not decode is an error and stops the
  // sweep.
  if (!wrapped) return fail<OpenedUnderOld>(std::move(wrapped.error()));
  auto root_key = sync_protocol::unwrap_root(old_key, (*held)->root, *wrapped);
  if (!root_key) return OpenedUnderOld{std::nullopt, true};
  // The generation comes from the root's own record, so the data key matches the generation this
  // device holds.
  entry.data_key = sync_protocol::derive_generation_key(root_key->view(), (*held)->generation);
  entry.root = (*held)->root;
  entry.root_key = std::move(*root_key);
  return OpenedUnderOld{std::move(entry), false};
}

// Every registered vault whose keys this device holds, opened under the old password. Nothing is
// written: a refusal here leaves the device as it was.
Result<std::vector<SweepEntry>> sweep_vaults(const PasswordChange& c, KeyView old_key) {
  auto vaults = c.config.registered_vaults();
  if (!vaults) return fail<std::vector<SweepEntry>>(std::move(vaults.error()));
  std::vector<SweepEntry> out;
  for (const Vault& vault : *vaults) {
    auto path = sync_db_path(c.sync.data_root(), vault.id);
    if (!path) {
      return fail<std::vector<SweepEntry>>(
          AppError::password_change_vault_unchecked({vault.name, path.error().message()}));
    }
    std::error_code ec;
    const bool present = std::filesystem::exists(*path, ec);
    // When the system cannot tell whether the store exists, the change stops. Taking doubt for
    // absence would leave that vault's keys under the old password without a word.
    if (ec) return fail<std::vector<SweepEntry>>(AppError::password_change_vault_unchecked({vault.name, ec.message()}));
    if (!present) continue;
    auto summary = c.sync.identity_summary(vault.id);
    if (!summary) {
      return fail<std::vector<SweepEntry>>(
          AppError::password_change_vault_unreadable({vault.name, summary.error().message()}));
    }
    // The file existed a few lines above, so a missing summary is an error here and not a vault to
    // skip.
    if (!*summary) {
      return fail<std::vector<SweepEntry>>(
          AppError::password_change_vault_unreadable({vault.name, "it was there a moment ago and is not now"}));
    }
    if (!(*summary)->vault_id) continue;
    auto opened = open_vault_keys(c.store, old_key, vault, **summary);
    if (!opened) return fail<std::vector<SweepEntry>>(std::move(opened.error()));
    if (opened->entry) {
      out.push_back(std::move(*opened->entry));
      continue;
    }
    if (!opened->refused) continue;
    // An enabled vault that does not open stops the whole change before anything is staged; a
    // disabled one is logged and stays under its old wrap. The `refused` flag picks the error: the
    // current password rejected, or this vault named.
    if ((*summary)->enabled) {
      return fail<std::vector<SweepEntry>>(c.refused ? AppError::password_change_current_rejected()
                                                     : AppError::password_change_vault_key_unopened({vault.name}));
    }
    log::warn(kTarget, "disabled vault's key does not open under the current password; skipping it in the password change",
              {{"local_vault_id", vault.id}});
  }
  return out;
}

Result<std::vector<PendingRewrap>> rows_of(const std::vector<SweepEntry>& entries, KeyView new_key,
                                           sync_protocol::RandomBytes& random) {
  std::vector<PendingRewrap> rows;
  for (const SweepEntry& entry : entries) {
    PendingRewrap row;
    row.local_vault_id = entry.local_vault_id;
    row.vault_id = entry.vault_id;
    if (entry.root) {
      auto wrapped_root = rewrap_root(new_key, *entry.root, entry.root_key->view(), random);
      if (!wrapped_root) return fail<std::vector<PendingRewrap>>(std::move(wrapped_root.error()));
      row.root = *entry.root;
      row.new_wrapped_root = std::move(*wrapped_root);
    }
    // The data key is wrapped for rows with a root as well. open_pending_rewraps decodes
    // new_wrapped for each row it is given, so a row without it would make a resume fail.
    auto wrapped = rewrap_dek(new_key, entry.vault_id, entry.data_key.view(), random);
    if (!wrapped) return fail<std::vector<PendingRewrap>>(std::move(wrapped.error()));
    row.new_wrapped = std::move(*wrapped);
    rows.push_back(std::move(row));
  }
  // Gives freshly built rows the order by local vault id that RelayPasswordChange expects of its
  // rows.
  std::sort(rows.begin(), rows.end(),
            [](const PendingRewrap& a, const PendingRewrap& b) { return a.local_vault_id < b.local_vault_id; });
  return rows;
}

// The kit seed under the new password for the next generation: the one already staged when it
// opens, otherwise the current seed sealed again. None without a kit.
Result<std::optional<Blob>> rewrap_kit_for_change(const std::optional<RecoveryKitRow>& kit,
                                                  const AccountCredential& old_keys,
                                                  const AccountCredential& new_keys, bool refused,
                                                  sync_protocol::RandomBytes& random) {
  using Out = std::optional<Blob>;
  if (!kit) return Out();
  // The current seed is opened under the old password even when a staged one can be used again, so
  // an old password that does not fit the kit fails here, before the credential change is begun.
  auto seed = open_wrapped_kit_seed(old_keys.wrapping_key.view(), kit->kit_generation, kit->wrapped_seed);
  if (!seed) return fail<Out>(kit_will_not_open_error(std::move(seed.error()), refused));
  // The staged blob is kept byte for byte when it opens, because compare_kit_with_relay recognises
  // this change by comparing that blob. A fresh seal could differ from one the relay already took.
  // For a kit at generation 4 the seed must open at 5.
  if (kit->new_wrapped_seed &&
      open_kit_seed(new_keys.wrapping_key.view(), kit->kit_generation + 1, *kit->new_wrapped_seed)) {
    return Out(*kit->new_wrapped_seed);
  }
  auto wrapped = wrap_kit_seed(new_keys.wrapping_key.view(), kit->kit_generation + 1, seed->view(), random);
  if (!wrapped) return fail<Out>(std::move(wrapped.error()));
  return Out(std::move(*wrapped));
}

Result<std::uint64_t> begin_epoch(const PasswordChange& c, const AccountCredential& old_keys) {
  auto begun = with_relay_session<KeyEpochStart>(
      c.shared, c.store, c.clock, [&] { return begin_key_epoch(c.shared, old_keys.auth_hash.view(), c.pacing); },
      c.pacing);
  if (!begun) {
    // The old auth hash is what this call presents, so an unauthorized answer is reported as a
    // wrong current password. Other errors pass through unchanged.
    if (error_is_session_unauthorized(begun.error())) return fail<std::uint64_t>(AppError::password_change_current_rejected());
    return fail<std::uint64_t>(std::move(begun.error()));
  }
  if (const auto* refusal = std::get_if<WrapRefusal>(&*begun)) return fail<std::uint64_t>(kit_seed_write_refusal(*refusal));
  return std::get<KeyEpochBegun>(*begun).key_epoch;
}

// The inputs of one pass, held by reference and view. run_password_change owns what they point to
// and keeps it alive over both passes; epoch_begun is the one member a pass writes back.
struct Attempt {
  const PasswordChange& c;
  std::string_view email;
  std::string_view origin;
  const AccountCredential& old_keys;
  const AccountCredential& new_keys;
  bool& epoch_begun;
};

Result<void> finish(const Attempt& a, const std::vector<PendingRewrap>& rows) {
  return finish_password_change(
      FinishInput{a.c.sync, a.c.session_keys, a.c.store, a.email, a.new_keys, rows, a.c.random, a.c.clock});
}

// One pass of the change. It may end early in finish when the relay already holds this change's
// kit seed. Otherwise it goes through begin, epoch, rows, kit, relay and finish, calling step_done
// after the stored steps so that a stop can be placed at each of them.
Result<void> attempt_change(const Attempt& a) {
  const PasswordChange& c = a.c;
  // Derived from the old wrapping key and kept as a local for the whole pass: the settle step and
  // the relay change both take only a view of it.
  const Key32 account_write = sync_protocol::derive_account_write(a.old_keys.wrapping_key.view(), bytes_of(a.origin));

  auto staged = pending_rewraps(c.store);
  if (!staged) return fail<void>(std::move(staged.error()));
  auto opens = open_pending_rewraps(c.store, *staged, a.new_keys.wrapping_key);
  if (!opens) return fail<void>(std::move(opens.error()));
  // A change staged here is only ever continued with its own new password.
  if (!*opens) return fail<void>(AppError::password_change_pending());

  // Staged rows decide this alone. If an earlier pass stopped before it staged any row, the vaults
  // are swept afresh.
  const bool resumed = !staged->empty();
  std::vector<PendingRewrap> rows;
  if (resumed) {
    rows = std::move(*staged);
  } else {
    auto entries = sweep_vaults(c, a.old_keys.wrapping_key.view());
    if (!entries) return fail<void>(std::move(entries.error()));
    auto built = rows_of(*entries, a.new_keys.wrapping_key.view(), c.random);
    if (!built) return fail<void>(std::move(built.error()));
    rows = std::move(*built);
  }

  auto flipped = with_locked_session<bool>(
      c.shared, c.store, c.clock,
      [&](RelayClient& client) {
        return settle_kit_for_password_change(client, a.old_keys, c.store, account_write.view(), c.pacing);
      },
      c.pacing);
  if (!flipped) return fail<void>(kit_will_not_open_error(std::move(flipped.error()), c.refused));
  // True means the relay already carries the staged kit seed of this change, so only the work on
  // this device is left.
  if (*flipped) {
    // The rows are read from the store, not taken from `rows`, which this pass may have just built
    // and never staged.
    auto on_file = pending_rewraps(c.store);
    if (!on_file) return fail<void>(std::move(on_file.error()));
    return finish(a, *on_file);
  }

  // Read again: the agreement may have taken in the relay's kit.
  auto kit = recovery_kit(c.store);
  if (!kit) return fail<void>(std::move(kit.error()));
  auto new_seed = rewrap_kit_for_change(*kit, a.old_keys, a.new_keys, c.refused, c.random);
  if (!new_seed) return fail<void>(std::move(new_seed.error()));

  // The store records the begun change and both KDF versions before the relay hears of it, so a
  // stop after the next call still leaves a trace here.
  if (auto r = begin_credential_change(c.store, c.from_kdf, c.to_kdf); !r) return r;
  if (auto r = step_done(c, ChangeStep::ChangeBegun); !r) return r;

  auto epoch = begin_epoch(c, a.old_keys);
  if (!epoch) return fail<void>(std::move(epoch.error()));
  if (auto r = set_key_epoch(c.store, *epoch); !r) return r;
  // Set only after the epoch is stored. run_password_change retries a stale epoch only when this
  // is true.
  a.epoch_begun = true;
  if (auto r = step_done(c, ChangeStep::EpochStored); !r) return r;
  {
    // The inner scope gives the lock back at once; the relay change below takes the same lock for
    // its own calls.
    auto client = lock_relay_client(c.shared);
    if (!client) return fail<void>(std::move(client.error()));
    (*client)->declared_key_epoch = *epoch;
  }

  if (!resumed) {
    if (auto r = stage_pending_rewraps(c.store, rows, *epoch); !r) return r;
  } else {
    auto staged_epoch = pending_rewrap_epoch(c.store);
    if (!staged_epoch) return fail<void>(std::move(staged_epoch.error()));
    // Rows staged at epoch 7 and resumed at 8 are declared again at 8, and their marks in memory
    // are cleared so that put_staged_roots uploads their roots once more. At an equal epoch the
    // marks stay and finished rows are skipped.
    if (*staged_epoch != *epoch) {
      log::warn(kTarget, "the pending master-password change was begun at another epoch; re-sweeping");
      if (auto r = redeclare_pending_rewraps(c.store, *epoch); !r) return r;
      for (PendingRewrap& row : rows) row.put_done = false;
    }
  }
  if (auto r = step_done(c, ChangeStep::RowsStaged); !r) return r;

  std::optional<KitSeedRecord> kit_seed;
  if (*kit) {
    RecoveryKitRow with_stage = **kit;
    // Reading new_seed is valid because rewrap_kit_for_change gives a blob whenever there is a
    // kit. Only the staged field and the epoch change here; the current seed and its generation
    // stay until finish_password_change.
    with_stage.new_wrapped_seed = **new_seed;
    with_stage.key_epoch = *epoch;
    if (auto r = install_recovery_kit(c.store, with_stage); !r) return r;
    kit_seed = KitSeedRecord{**new_seed, (*kit)->kit_generation + 1};
    if (auto r = step_done(c, ChangeStep::KitStaged); !r) return r;
  }

  // Holds references, views and a pointer into this function's locals, kit_seed and account_write
  // among them, so it must not outlive this call.
  RelayPasswordChange relay{rows,
                            c.shared,
                            *epoch,
                            c.store,
                            a.old_keys,
                            a.new_keys,
                            account_write.view(),
                            c.retune,
                            kit_seed ? &*kit_seed : nullptr,
                            a.origin,
                            c.random,
                            c.pacing,
                            [&c] { return step_done(c, ChangeStep::RowPut); }};
  if (auto r = change_password_with_session(relay, c.clock); !r) return r;
  // A stop here comes after the relay accepted the new credential but before this device promoted
  // anything. The staged rows and kit seed are still on file to finish from.
  if (auto r = step_done(c, ChangeStep::FlipAnswered); !r) return r;
  return finish(a, rows);
}

// The data key (and root) write-back of one row; false when its vault moved on meanwhile.
Result<bool> row_still_applies(const FinishInput& in, const PendingRewrap& row,
                               const std::optional<VaultRootRow>& held) {
  // A root on record must be the one the row carries, with a generation equal to the row's vault
  // id. A row without a root no longer applies once the vault has gained one.
  if (held && (!row.root || held->root != *row.root || held->generation != row.vault_id)) return false;
  auto stored = in.sync.stored_vault_id(row.local_vault_id);
  if (!stored) return fail<bool>(std::move(stored.error()));
  // A vault without a stored id also answers false.
  return *stored && **stored == row.vault_id;
}

Result<void> write_back_row(const FinishInput& in, const PendingRewrap& row) {
  auto held = vault_root(in.store, row.local_vault_id);
  if (!held) return fail<void>(std::move(held.error()));
  auto applies = row_still_applies(in, row, *held);
  if (!applies) return fail<void>(std::move(applies.error()));
  // A vault that moved on is logged and counts as success, so the remaining rows are still written
  // back.
  if (!*applies) {
    log::warn(kTarget,
              "this vault's synced identity moved while the master-password change ran; its re-wrapped blobs were "
              "not written back",
              {{"local_vault_id", row.local_vault_id}});
    return {};
  }
  if (auto r = in.sync.store_wrapped_dek(row.local_vault_id, row.new_wrapped); !r) return r;
  if (!row.root || !row.new_wrapped_root) return {};

  const KeyView new_key = in.new_credential.wrapping_key.view();
  Blob kit_wrap = *held ? (*held)->kit_wrap : Blob{};
  std::optional<std::uint64_t> rotation = *held ? (*held)->kit_rotation : std::nullopt;
  // The new key stands for both the old and the new one here, because finish_password_change has
  // already promoted any staged kit seed to the one sealed under the new password.
  auto recomputed = rewrap_vault_root_under_kit(new_key, new_key, in.store, *row.root, *row.new_wrapped_root, in.random);
  if (recomputed) {
    kit_wrap = std::move(*recomputed);
    rotation = std::nullopt;
    // An empty wrap keeps no rotation. Otherwise the rotation is read from the store, so that it
    // belongs to the wrap just made and not to the earlier one.
    if (!kit_wrap.empty()) {
      auto current = kit_rotation(in.store);
      if (!current) return fail<void>(std::move(current.error()));
      rotation = *current;
    }
  } else {
    // The wrap and rotation on record are kept as a pair, and the write-back goes on.
    log::warn(kTarget,
              "could not recompute this vault root's recovery-kit wrap after the password change; keeping the one on "
              "record",
              {{"local_vault_id", row.local_vault_id}, {"error", recomputed.error().message()}});
  }

  std::uint64_t epoch = 0;
  if (*held) {
    VaultRootRow updated = **held;
    updated.wrapped_root = *row.new_wrapped_root;
    updated.kit_wrap = kit_wrap;
    updated.kit_rotation = rotation;
    if (auto r = set_vault_root(in.store, updated); !r) return r;
    epoch = updated.epoch;
  } else {
    // Without a root row the epoch can come only from the sync store's cached root. If that is
    // missing too, there is no root copy to update and the data key written above is all.
    auto cached = in.sync.read_vault_root(row.local_vault_id);
    if (!cached) return fail<void>(std::move(cached.error()));
    if (!*cached) return {};
    epoch = epoch_from_store((*cached)->epoch);
  }
  // The sync store's copy gets the same wrap, kit wrap and epoch as the account store's row, so
  // the two do not disagree after the change.
  return write_sync_root_cache(in.sync, row.local_vault_id, *row.root, *row.new_wrapped_root, epoch, kit_wrap);
}

}  // namespace

// Falls back to version 1 both when none is stored and when the stored one has no parameters in
// this build.
std::uint8_t known_kdf_version(std::optional<std::uint8_t> stored) {
  if (stored && sync_protocol::kdf_params(*stored)) return *stored;
  return 1;
}

AppError kit_will_not_open_error(AppError error, bool refused) {
  if (!refused) return error;
  // The cause may be wrapped in outer errors, so the innermost one is judged. It counts as a kit
  // refusal by its variant, or by the exact text of a Sync error. When `refused` is false the
  // error is returned untouched.
  const AppError& inner = error.innermost();
  const bool kit_refused = inner.is(AppError::Variant::KitSeedRefused) ||
                           (inner.is(AppError::Variant::Sync) && inner.text() && *inner.text() == kKitWillNotOpen);
  return kit_refused ? AppError::password_change_current_rejected() : error;
}

// Blob and generation must both agree. With a local kit at generation 4, the staged blob at 5 is
// ThisChange and the current blob at 4 is Current; the staged blob at 6, or no record at all, is
// Other.
KitComparison compare_kit_with_relay(const RecoveryKitRow& row, const std::optional<KitSeedRecord>& record) {
  if (!record) return KitComparison::Other;
  if (row.new_wrapped_seed && record->blob == *row.new_wrapped_seed && record->kit_generation == row.kit_generation + 1) {
    return KitComparison::ThisChange;
  }
  if (record->blob == row.wrapped_seed && record->kit_generation == row.kit_generation) return KitComparison::Current;
  return KitComparison::Other;
}

// Answers true only when the relay already holds this change's staged seed. The remaining paths
// bring the local kit and the relay into agreement and answer false, and they may alter the stored
// kit, so callers have to read it again.
Result<bool> settle_kit_for_password_change(RelayClient& client, const AccountCredential& old_credential,
                                            AccountStore& store, sync_protocol::KeyView account_write,
                                            const RelayPacing& pacing) {
  const KeyView old_key = old_credential.wrapping_key.view();
  auto kit = recovery_kit(store);
  if (!kit) return fail<bool>(std::move(kit.error()));
  if (!*kit) {
    auto reconciled = reconcile_kit_with_relay(old_key, store, client, pacing);
    if (!reconciled) return fail<bool>(std::move(reconciled.error()));
    return false;
  }
  // Only a published seed is compared with the relay. An unpublished one goes straight to
  // adopt_or_publish_kit.
  if ((*kit)->seed_published) {
    auto record = get_kit_seed(client, pacing);
    if (!record) return fail<bool>(std::move(record.error()));
    switch (compare_kit_with_relay(**kit, *record)) {
      case KitComparison::ThisChange:
        return true;
      case KitComparison::Current:
        return false;
      case KitComparison::Other:
        break;
    }
    // Also reached when the relay has no record, since the comparison calls that Other; the empty
    // record is passed on as it is.
    auto adopted = adopt_relay_kit_record(old_key, store, *record);
    if (!adopted) return fail<bool>(std::move(adopted.error()));
    return false;
  }
  auto published = adopt_or_publish_kit(old_key, store, client, account_write, pacing);
  if (!published) return fail<bool>(std::move(published.error()));
  return false;
}

Result<PasswordCheck> check_password_on_relay(SharedRelayClient& shared, std::string_view email,
                                              std::string_view password,
                                              const std::function<RelayAgentParts()>& fresh_agent,
                                              const RelayPacing& pacing) {
  // The base address is copied so the lock can be released before the key derivation; the copy
  // also serves the separate client below.
  std::string base;
  {
    auto client = lock_relay_client(shared);
    if (!client) return fail<PasswordCheck>(std::move(client.error()));
    base = (*client)->base_url;
  }
  auto origin = relay_origin(base);
  if (!origin) return fail<PasswordCheck>(std::move(origin.error()));
  auto derived = derive_credential(email, password, kAccountKdfVersion, *origin);
  if (!derived) return fail<PasswordCheck>(std::move(derived.error()));
  WipedCredential keys{std::move(*derived)};

  // The immediately called lambda bounds the lifetime of the lock and of the hash text: both are
  // gone once the login has answered.
  Result<TokenResponse> login = [&]() -> Result<TokenResponse> {
    const auto verifier = account_verifier(keys.keys.wrapping_key.view(), *origin);
    const AuthHashText hash(keys.keys.auth_hash.view());
    auto client = lock_relay_client(shared);
    if (!client) return fail<TokenResponse>(std::move(client.error()));
    return relay_login(**client, email, hash.text(), verifier, pacing);
  }();
  if (!login) {
    // Only an unauthorized answer means a wrong password. A relay that cannot be reached, for one,
    // is returned as an error, so it is not taken for a refusal.
    if (error_is_session_unauthorized(login.error())) return PasswordCheck::Refused;
    return fail<PasswordCheck>(std::move(login.error()));
  }
  // The check's session is ended at once, on a client of its own.
  RelayClient checker(base, fresh_agent());
  checker.access_token = login->access_token;
  // A failed logout does not change the answer, because the password has already been accepted.
  if (auto out = logout_session(checker, pacing); !out) {
    log::warn(kTarget, "could not end the session that checked the password; the relay expires it",
              {{"error", out.error().message()}});
  }
  forget_client_token(checker);
  return PasswordCheck::Accepted;
}

// Applies the change on this device in a fixed order: kit, rows, keyring, credential state, and
// last the staged rows. The kit goes first because the rows' kit wraps are made from it. The rows
// are cleared last, so a failure before that leaves them staged.
Result<void> finish_password_change(const FinishInput& in) {
  auto kit = recovery_kit(in.store);
  if (!kit) return fail<void>(std::move(kit.error()));
  if (*kit && (*kit)->new_wrapped_seed) {
    RecoveryKitRow promoted = **kit;
    promoted.wrapped_seed = *promoted.new_wrapped_seed;
    // The promotion moves a kit from generation 4 to 5 together with its seed. The staged seed is
    // then reset, so a repeated finish finds none and does not raise the generation again.
    promoted.kit_generation += 1;
    promoted.seed_published = true;
    promoted.new_wrapped_seed.reset();
    promoted.key_epoch.reset();
    if (auto r = install_recovery_kit(in.store, promoted); !r) return r;
  }
  for (const PendingRewrap& row : in.rows) {
    if (auto r = write_back_row(in, row); !r) return r;
  }
  auto cached = in.session_keys.cache_account_key(in.email, in.new_credential.wrapping_key.clone(),
                                                  in.new_credential.attest_key.clone(), unix_now_secs(in.clock));
  // The keyring is only a cache, so a failed write is logged and the change still completes.
  if (!cached) {
    log::warn(kTarget, "keyring cache write failed after password change; unlock will prompt next launch",
              {{"error", cached.error().message()}});
  }
  if (auto r = finish_credential_change(in.store); !r) return r;
  return clear_pending_rewraps(in.store);
}

Result<void> run_password_change(const PasswordChange& change) {
  auto config = sync_config(change.config);
  if (!config) return fail<void>(std::move(config.error()));
  if (!config->email) return fail<void>(AppError::sync("no account is signed in"));
  const std::string email = *config->email;
  auto origin = current_relay_origin(change.shared);
  if (!origin) return fail<void>(std::move(origin.error()));

  // The two credentials may use different KDF versions, so a change can also move the account from
  // one version to another, even with the same password.
  auto old_derived = derive_credential(email, change.old_password, change.from_kdf, *origin);
  if (!old_derived) return fail<void>(std::move(old_derived.error()));
  WipedCredential old_keys{std::move(*old_derived)};
  auto new_derived = derive_credential(email, change.new_password, change.to_kdf, *origin);
  if (!new_derived) return fail<void>(std::move(new_derived.error()));
  WipedCredential new_keys{std::move(*new_derived)};

  bool epoch_begun = false;
  bool retry_left = true;
  // Runs at most twice. The second pass needs a stale key epoch after this run had stored one of
  // its own; any other failure, or a second stale epoch, is returned as it is.
  for (;;) {
    auto done = attempt_change(Attempt{change, email, *origin, old_keys.keys, new_keys.keys, epoch_begun});
    if (done) return done;
    if (!epoch_begun || !retry_left || !done.error().is(AppError::Variant::KeyEpochStale)) return done;
    log::warn(kTarget, "the master-password change was taken over; re-declaring and re-sweeping");
    // Clearing the staged rows makes the next pass sweep the vaults again. If they stayed, it
    // would count as resumed and carry on with keys gathered before the other change took over.
    if (auto r = clear_pending_rewraps(change.store); !r) return r;
    retry_left = false;
  }
}

}  // namespace tovel::sync
