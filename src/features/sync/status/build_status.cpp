/*
 * Gathers one vault's readings into a StatusInputs value and hands it to decide_sync_status, which
 * picks the answer. The stored vault id is the turning point: when it cannot be read because the
 * sync store is refused or damaged, degraded_answer builds the reply from the other sources,
 * without touching that store. Otherwise enabled and unlocked decide how much more is read and
 * what counts as pending. The account's actor id and the pending transition may fail to read
 * without ending the build. sync_status is the command wrapper that fetches the sources and turns
 * the result into JSON.
 */
#include "features/sync/status/build_status.hpp"

#include <chrono>
#include <utility>

#include "features/history/db/reads.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/schema.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/state/transition.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/store/store.hpp"
#include "components/sync_protocol/seal.hpp"

namespace tovel::sync {

namespace {

std::uint64_t system_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// What the history counts add from the account store, the unlocked keys and the sync state.
class StatusHistorySources final : public history::HistorySyncStatusSources {
 public:
  // Keeps a reference, not a copy, so the sources must outlive this object; build_sync_status
  // makes it on the stack for a single history_sync_counts call.
  explicit StatusHistorySources(const VaultStatusSources& in) : in_(in) {}
  Result<std::optional<history::HistoryPlane>> current_root(std::string_view vault_id) override {
    return AccountHistoryCoordinates(in_.account).vault_root(vault_id);
  }
  Result<std::uint64_t> device_actor_id() override { return in_.account->device_actor_id(); }
  // A failed lookup and an absent key both read as not held, since a plain bool has no room for an
  // error.
  bool holds_root_keys(const history::HistoryPlane& root) override {
    auto key = in_.unlocked->history_key(root);
    return key && key->has_value();
  }
  Result<bool> lane_flag(std::string_view vault_id) override { return in_.state->history_catching_up(vault_id); }

 private:
  const VaultStatusSources& in_;
};

// Renames the history store's counts to the status's terms and turns keys_held round into
// no_root_key. The paused reason stays empty unless the history reports a pause.
HistoryStatusCounts status_counts_of(const history::HistorySyncCounts& counts) {
  HistoryStatusCounts out;
  out.pending_up = counts.pending;
  out.owed_down = counts.owed;
  out.unfetchable = counts.missing;
  out.skipped = counts.skipped;
  out.unreadable = counts.held;
  if (counts.pause) out.paused = counts.pause->reason;
  out.no_root_key = !counts.keys_held;
  out.draining = counts.lane_flag;
  return out;
}

// A vault that is not registered is labelled with its id instead of its path.
std::string vault_label(AppState& config, std::string_view vault) {
  auto path = find_registered_vault(config, vault);
  return path ? path->string() : std::string(vault);
}

// The watcher holds one optional vault id. If its lock cannot be had, the answer is false rather
// than an error, because this is only a hint beside the main status.
bool watch_degraded_for(const VaultStatusSources& in, std::string_view vault) {
  if (!in.watch) return false;
  auto held = in.watch->degraded_vault.lock();
  if (!held) return false;
  return **held && ***held == vault;
}

// Used when the vault's sync store cannot be read, so it must not read in.sync_db. Identity
// questions live in that store, which is why only the lineage decisions appear here. A failure in
// the in-memory state still ends the call with an error.
Result<VaultSyncStatus> degraded_answer(const VaultStatusSources& in, std::string_view vault, SyncStateWord state,
                                        ShownError::Kind kind) {
  DegradedInputs d;
  auto entry = read_sync_vault_state(*in.state, vault);
  if (!entry) return std::unexpected(std::move(entry.error()));
  d.entry = entry_or_empty(std::move(*entry));
  auto lineage = lineage_decisions(*in.state, vault);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  d.lineage_decisions = std::move(*lineage);
  auto notices = in.state->notices(vault);
  if (!notices) return std::unexpected(std::move(notices.error()));
  d.notices = std::move(*notices);
  d.storage_full = in.exhaustion->vault_full(vault);
  d.watch_degraded = watch_degraded_for(in, vault);
  d.vault_label = vault_label(*in.config, vault);
  return degraded_sync_status(state, ShownError{kind, std::nullopt, {}}, d);
}

}  // namespace

// The order matters: a degraded account store answers signed-out before the session is read, so it
// does not surface as an error. The expired mark counts only when a session origin is installed;
// without one the answer is signed-out even if the mark is set.
Result<AccountState> read_account_state(AccountStore& account, const std::optional<std::string>& email) {
  if (!email) return AccountState::NoAccount;
  if (account.degraded()) return AccountState::SignedOut;
  auto session = read_installed_session(account);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!session->session_origin) return AccountState::SignedOut;
  return account.session_expired() ? AccountState::SessionExpired : AccountState::SignedIn;
}

bool is_store_damage(const AppError& error) { return is_sync_store_unreadable(error); }

// True when wrapped keys exist but the account key does not open them. A matching root row that
// opens settles it as false. If that row fails to open and no data key can be read, the answer is
// true; with neither a matching row nor a data key it is false. A data key that does not decode
// also gives false, since nothing was tried against it.
bool vault_offers_reset(const VaultStatusSources& in, std::string_view vault, const std::optional<VaultId>& vault_id,
                        const SyncConfig& config, std::uint64_t now_secs) {
  if (!vault_id) return false;
  auto account_key = load_unlocked_account_key(*in.session_keys, config, now_secs);
  if (!account_key) return false;
  bool root_row_matched = false;
  if (auto row = vault_root(*in.account, vault); row && *row && (*row)->generation == *vault_id) {
    root_row_matched = true;
    if (open_wrapped_root(account_key->view(), (*row)->root, (*row)->wrapped_root)) return false;
  }
  auto stored = in.sync_db->wrapped_dek(vault);
  if (!stored || !*stored) return root_row_matched;
  auto wrapped = sync_protocol::decode_wrapped_key(**stored, sync_protocol::kWrappedDataKind);
  if (!wrapped) return false;
  return !sync_protocol::unwrap_dek(account_key->view(), *vault_id, *wrapped).has_value();
}

std::uint32_t assets_awaiting_transfer(const AssetStatusInputs& inputs) {
  std::uint32_t count = 0;
  for (const AssetRow& row : inputs.rows) {
    if (inputs.in_flight.contains(row.path)) {
      // The continue keeps an asset that is both moving and owed from being counted twice. With
      // one such row, one merely owed and one settled, the result is 2; without the owed data it
      // is 1.
      count = saturating_add(count, 1);
      continue;
    }
    if (!inputs.owed) continue;
    if (asset_owed_state(*inputs.owed, row) != OwedState::Nothing) count = saturating_add(count, 1);
  }
  return count;
}

Result<VaultSyncStatus> build_sync_status(const VaultStatusSources& in, std::string_view vault) {
  if (auto known = ensure_known_vault(*in.config, in.sync_db->data_root(), vault); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto config = sync_config(*in.config);
  if (!config) return std::unexpected(std::move(config.error()));
  StatusInputs s;
  auto account = read_account_state(*in.account, config->email);
  if (!account) return std::unexpected(std::move(account.error()));
  s.account = *account;

  // This read doubles as the test of whether the vault's sync store is usable, so it comes before
  // the other queries on that store.
  auto vault_id = in.sync_db->stored_vault_id(vault);
  if (!vault_id) {
    // Refusals tied to the schema migrations are sorted out before the damage check, so they show
    // as store-refused and not as corrupt. A failure that is neither is returned as an error.
    switch (classify_sync_store_failure(vault_id.error(), sync_db_migrations())) {
      case SyncStoreFailure::WrittenByNewerBuild:
        return degraded_answer(in, vault, SyncStateWord::StoreRefused, ShownError::Kind::StoreNewerBuild);
      case SyncStoreFailure::HistoryUntrustworthy:
        return degraded_answer(in, vault, SyncStateWord::StoreRefused, ShownError::Kind::StoreDivergent);
      case SyncStoreFailure::Other:
        break;
    }
    if (is_store_damage(vault_id.error())) {
      return degraded_answer(in, vault, SyncStateWord::Corrupt, ShownError::Kind::StoreCorrupt);
    }
    return std::unexpected(std::move(vault_id.error()));
  }
  if (*vault_id) {
    auto enabled = sync_enabled(*in.sync_db, vault);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    s.enabled = *enabled;
    auto unlocked = in.unlocked->lookup_vault(**vault_id);
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    s.unlocked = *unlocked;
  }

  std::optional<std::uint64_t> actor;
  // Without an actor id the unconfirmed frames and the page agreement are left out, but the status
  // is still built.
  if (auto read = in.account->device_actor_id()) actor = *read;
  if (actor) {
    auto frames = unconfirmed_frame_count(*in.sync_db, vault, *actor);
    if (!frames) return std::unexpected(std::move(frames.error()));
    s.pending = *frames;
  }

  auto lineage = lineage_decisions(*in.state, vault);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  auto questions = unruled_identity_questions(*in.sync_db, vault);
  if (!questions) return std::unexpected(std::move(questions.error()));
  s.decisions = append_identity_decisions(std::move(*lineage), *questions);
  auto notices = in.state->notices(vault);
  if (!notices) return std::unexpected(std::move(notices.error()));
  s.notices = std::move(*notices);

  auto entry = read_sync_vault_state(*in.state, vault);
  if (!entry) return std::unexpected(std::move(entry.error()));
  s.entry = entry_or_empty(std::move(*entry));

  const bool open = s.enabled && s.unlocked;
  if (open) {
    auto failures = failures_with_reasons(*in.sync_db, vault);
    if (!failures) return std::unexpected(std::move(failures.error()));
    // For an open vault the stored failures replace the in-memory list, and a list left non-empty
    // makes the state needs-attention.
    s.entry.needs_attention.clear();
    for (auto& failure : *failures) {
      s.entry.needs_attention.push_back(NeedsAttention{std::move(failure.path), static_cast<std::uint8_t>(failure.cause)});
    }
    if (actor) {
      auto flags = registry_with_pending_flags(*in.sync_db, vault, *actor);
      if (!flags) return std::unexpected(std::move(flags.error()));
      PageAgreement agreement;
      // Five registry rows with two pending give enrolled 5 and agreed 3.
      for (const auto& flag : *flags) {
        agreement.enrolled = saturating_add(agreement.enrolled, 1);
        if (!flag.pending) agreement.agreed = saturating_add(agreement.agreed, 1);
      }
      s.agreement = agreement;
    }
    auto assets = read_asset_status_inputs(*in.sync_db, *in.state, vault, actor);
    if (!assets) return std::unexpected(std::move(assets.error()));
    std::uint32_t local_only = 0;
    for (const AssetRow& row : assets->rows) {
      if (row.cause == AssetCause::TooLarge || row.cause == AssetCause::PathTooLong) ++local_only;
    }
    s.local_only_assets = local_only;
    s.pending = saturating_add(s.pending, assets_awaiting_transfer(*assets));
  }
  if (*vault_id && in.history) {
    StatusHistorySources sources(in);
    auto counts = history::history_sync_counts(in.history.get(), sources, vault);
    if (!counts) return std::unexpected(std::move(counts.error()));
    if (*counts) {
      s.history = status_counts_of(**counts);
      // History is reported for a locked or disabled vault too, but joins pending only when open.
      // Four frames, two assets, three items to send and one owed down make 10; skipped,
      // unfetchable and unreadable items are not added.
      if (open) s.pending = saturating_add(saturating_add(s.pending, s.history->pending_up), s.history->owed_down);
    }
  }

  // The clock is read once, so the key check in seconds and the frontier check in milliseconds use
  // the same moment.
  const std::uint64_t now_ms = in.now_ms ? in.now_ms() : system_now_ms();
  s.offers_reset = vault_offers_reset(in, vault, *vault_id, *config, now_ms / 1000);
  if (s.enabled) {
    auto watch = advisory_watch(*in.sync_db, vault);
    if (!watch) return std::unexpected(std::move(watch.error()));
    s.pinned_frontier = pinned_frontier_at(*watch, now_ms);
  }
  s.vault_label = vault_label(*in.config, vault);
  // A transition that cannot be read is treated as none. One that is present blocks disabling
  // until the relay has committed it.
  if (auto transition = read_pending_transition(*in.account, vault); transition && *transition) {
    s.transition_present = true;
    s.transition_blocks_disabling = !(*transition)->relay_committed;
  }
  s.storage_full = in.exhaustion->vault_full(vault);
  s.watch_degraded = watch_degraded_for(in, vault);
  return decide_sync_status(s);
}

Result<Json> sync_status(std::string vault_id, AppHandle& app) {
  auto& states = app.states();
  VaultStatusSources in{states.get<SyncDb>(),     states.get<UnlockedKeys>(), states.get<SyncState>(),
                        states.get<AccountStore>(), states.get<SessionKeys>(),  states.get<AppState>(),
                        states.get<ExhaustionState>(), states.get<history::HistoryDb>(),
                        states.get<watch::WatchState>(), {}};
  // History and watch are not checked because the build copes without them. The empty last
  // initialiser above selects the system clock.
  if (!in.sync_db || !in.unlocked || !in.state || !in.account || !in.session_keys || !in.config || !in.exhaustion) {
    return std::unexpected(AppError::sync("sync state is not initialised"));
  }
  auto status = build_sync_status(in, vault_id);
  if (!status) return std::unexpected(std::move(status.error()));
  return vault_sync_status_json(*status);
}

}  // namespace tovel::sync
