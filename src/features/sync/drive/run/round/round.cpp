/*
 * Opens a round behind a gate, runs its legs in slot order and closes it again. The gate gathers
 * the vault id, keys, actor and held root into one `RoundContext`, which the legs receive together
 * with a `RoundState` and a `PassData` that last for one pass. A leg lets the pass go on, stops it
 * early as a success, or fails it. The public helpers check the elapsed time, evict resident
 * pages, notice a vault that changed during the round, and sort page failures from those that must
 * end it.
 */
#include "features/sync/drive/run/round/round.hpp"

#include <chrono>

#include "features/sync/db/pending.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round/successor.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::round";

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// The round stage the gate sets: 3 after a lineage change, 2 once the vault has synced, else 1.
std::uint8_t gate_stage(const std::optional<VaultSyncEntry>& entry) {
  // The lineage test comes first, so a vault that has synced before and has also adopted a lineage
  // gets 3, not 2.
  if (entry && entry->lineage_adopted) return 3;
  if (entry && entry->last_sync_ms) return 2;
  return 1;
}

}  // namespace

std::string_view leg_slot_name(LegSlot slot) {
  // Indexed by the slot's number, so the names must stand in the order of `LegSlot`.
  static constexpr std::array<std::string_view, kLegSlots> kNames{
      "prep",       "local ingest", "registry restore", "incoming", "declined-work set", "drains",
      "drain and push", "projection", "asset",          "history",  "frontier"};
  return kNames[static_cast<std::size_t>(slot)];
}

VaultPresence recheck_vault_presence(const RoundInputs& inputs) {
  // With no cache there is nothing to check the folder against, so it counts as confirmed.
  if (inputs.reconcile.cache == nullptr) return VaultPresence::Confirmed;
  return check_vault_presence_by_id(*inputs.reconcile.cache, inputs.local_id, inputs.vault_folder);
}

VaultPresence RoundContext::recheck_presence() const {
  return inputs.hooks.recheck_presence ? inputs.hooks.recheck_presence() : recheck_vault_presence(inputs);
}

// Logged on destruction, so a round that returns early still reports how many relay calls it made.
RoundMeter::~RoundMeter() {
  log::debug(kTarget, "sync round relay amplitude", {{"local_id", local_id_}, {"relay_calls", clock_.relay_calls}});
}

Result<void> check_round_time(const RoundClock& clock) {
  const auto elapsed = clock.elapsed();
  // Reaching the limit already counts as over: with a limit of two minutes, exactly two minutes
  // stops the round.
  if (elapsed >= clock.limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    log::warn(kTarget, "sync round exceeded its elapsed budget",
              {{"elapsed_ms", static_cast<std::uint64_t>(ms)}, {"relay_calls", clock.relay_calls}});
    return fail<void>(AppError::sync("this sync round ran out of time and will resume on the next one"));
  }
  return {};
}

Result<void> check_round_budget(SyncState& state, SyncDb& sync_db, const RoundClock& clock,
                                const std::function<void()>& boundary, std::uint64_t extra_bytes) {
  // Time is checked first, so a round that has run out neither calls the hook nor evicts. Eviction
  // comes after the hook, and its failure is only logged.
  if (auto time = check_round_time(clock); !time) return time;
  if (boundary) boundary();
  if (auto evicted = evict_resident_pages(state, sync_db, extra_bytes); !evicted) {
    log::warn(kTarget, "residency eviction skipped this boundary", {{"error", evicted.error().message()}});
  }
  return {};
}

Result<bool> vault_changed_mid_round(SyncDb& sync_db, SyncState& state, std::string_view local_id,
                                     const VaultId& synced_vault) {
  auto stored = sync_db.stored_vault_id(local_id);
  if (!stored) return fail<bool>(std::move(stored.error()));
  // A store without an id counts as changed, just like one that holds another vault's id. The
  // stage is asked only while the id still matches.
  bool changed = !*stored || **stored != synced_vault;
  if (!changed) {
    // A poisoned stage lock cannot tell; the store's identity above still answers.
    auto stage = state.round_stage(local_id);
    changed = stage && *stage == 4;
  }
  // The answer stands whether or not the progress could be cleared.
  if (changed) (void)state.clear_vault_progress(local_id);
  return changed;
}

Result<LegFlow> leg_boundary(const RoundContext& context, std::uint64_t extra_bytes) {
  if (auto budget = check_round_budget(context.state(), context.sync_db(), context.clock,
                                       context.inputs.hooks.boundary, extra_bytes);
      !budget) {
    return fail<LegFlow>(std::move(budget.error()));
  }
  auto changed = vault_changed_mid_round(context.sync_db(), context.state(), context.local_id(), context.synced_vault);
  if (!changed) return fail<LegFlow>(std::move(changed.error()));
  // A changed vault is a stop and not an error, so the pass ends as a success. Running out of
  // time, above, is an error.
  return *changed ? LegFlow::Stop : LegFlow::GoOn;
}

Result<void> handle_page_failure(RoundState& state, std::string_view leg, std::string_view step, std::string path,
                                 AppError error) {
  // A failure that concerns the whole round goes back to the caller as an error. Any other is kept
  // in `page_failures`, and the success returned tells the caller it may carry on with the next
  // page.
  if (is_round_scoped_failure(error)) {
    const std::string sentence = "round-scoped failure in " + std::string(leg) + "; aborting the round";
    log::warn(kTarget, sentence, {{"path", path}, {"error", error.message()}});
    return fail<void>(std::move(error));
  }
  const std::string sentence = std::string(step) + " failed; continuing with the rest";
  log::warn(kTarget, sentence, {{"path", path}, {"error", error.message()}});
  // `path` is moved away here, so the log line that reads it has to come first.
  state.page_failures.push_back(build_page_failure(std::move(path), error));
  return {};
}

namespace {

// The gate: everything the legs need, or the reason the vault may not sync now.
Result<std::unique_ptr<RoundContext>> open_round(const RoundInputs& in, RoundClock& clock, bool heartbeat_due,
                                                 bool explicitly_requested) {
  SyncState& state = *in.state;
  if (auto marks = state.take_heartbeat_marks(in.local_id); !marks) return fail<std::unique_ptr<RoundContext>>(std::move(marks.error()));
  auto stored = in.sync_db->stored_vault_id(in.local_id);
  if (!stored) return fail<std::unique_ptr<RoundContext>>(std::move(stored.error()));
  if (!*stored) return fail<std::unique_ptr<RoundContext>>(AppError::sync("vault is not enabled for sync"));
  const VaultId synced = **stored;

  auto generation = in.unlocked->lookup_generation_key(synced);
  if (!generation) return fail<std::unique_ptr<RoundContext>>(std::move(generation.error()));
  // The mark is set and a rejoin offered before the round is turned away as locked. If either step
  // fails, its own error is returned instead.
  if (!*generation) {
    if (auto r = state.set_write_refused(in.local_id, true); !r) return fail<std::unique_ptr<RoundContext>>(std::move(r.error()));
    if (auto r = offer_successor_rejoin(state, *in.relay, *in.account, *in.clock, in.local_id, synced); !r) {
      return fail<std::unique_ptr<RoundContext>>(std::move(r.error()));
    }
    return fail<std::unique_ptr<RoundContext>>(AppError::sync("vault is locked; unlock it first"));
  }
  auto actor = in.account->device_actor_id();
  if (!actor) return fail<std::unique_ptr<RoundContext>>(std::move(actor.error()));

  auto context = std::unique_ptr<RoundContext>(new RoundContext{
      .synced_vault = synced,
      .inputs = in,
      .device_actor = *actor,
      .held_root = std::nullopt,
      .root_id = std::nullopt,
      .history_key = std::nullopt,
      .generation_key = std::move(**generation),
      .clock = clock,
      .heartbeat_due = heartbeat_due,
      .explicitly_requested = explicitly_requested,
  });

  // The root is optional: without one, `held_root`, `root_id` and `history_key` stay empty and the
  // round still opens.
  auto held = check_vault_sync_data_consistent(*in.account, *in.sync_db, in.local_id, synced);
  if (held && *held) {
    context->held_root = (*held)->root;
    context->root_id = (*held)->root.root;
    // Looked up by root, not by vault id, so there can be no history key unless a root is held. A
    // lookup that fails ends the round, while a key that is simply absent only leaves history out.
    auto history = in.unlocked->history_key(*context->root_id);
    if (!history) return fail<std::unique_ptr<RoundContext>>(std::move(history.error()));
    if (*history) {
      context->history_key.emplace(std::move(**history));
    } else {
      log::debug(kTarget, "this device holds the vault's generation key but not its root key, so history is not shared this round",
                 {{"local_id", in.local_id}});
    }
  }

  auto entry = state.read_vault(in.local_id);
  if (!entry) return fail<std::unique_ptr<RoundContext>>(std::move(entry.error()));
  // The gate's last step, so a round turned away above never gets a stage from it.
  if (auto r = state.set_round_stage(in.local_id, gate_stage(*entry)); !r) {
    return fail<std::unique_ptr<RoundContext>>(std::move(r.error()));
  }
  return context;
}

// Wipes the pass's keys however the pass ends, before the context is released.
struct KeyWipe {
  // Only a reference, so the context must outlive this object.
  RoundContext& context;
  ~KeyWipe() {
    sync_protocol::wipe(context.generation_key.writable());
    if (context.history_key) sync_protocol::wipe(context.history_key->writable());
  }
};

// Slots run from 0 upwards, so the order of `LegSlot` is the order of work. The first error is
// returned at once and the remaining legs don't run.
Result<void> run_legs(const RoundContext& context, RoundState& round, PassData& pass) {
  const RoundLegs& legs = context.inputs.legs;
  for (std::size_t i = 0; i < kLegSlots; ++i) {
    const auto slot = static_cast<LegSlot>(i);
    if (slot == LegSlot::RegistryRestore) {
      // Read before the restore: the legs after it treat a store that never took a registry
      // frame as its first sync.
      auto cursor = registry_cursor(context.sync_db(), context.local_id());
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      // Settled once for the pass: a restore that then moves the cursor off 0 doesn't change it,
      // and legs in earlier slots run before it is set.
      pass.first_sync = *cursor == 0;
    }
    // A slot with no leg is passed over, though the cursor above is read even when the restore
    // slot is empty.
    if (!legs[i]) continue;
    auto flow = legs[i](context, round, pass);
    if (!flow) return std::unexpected(std::move(flow.error()));
    if (*flow == LegFlow::GoOn) continue;
    // An early stop clears the vault's mark only at these two slots, and only if both history
    // flags are set. With the capture taken but no snapshot, for example, the mark stays.
    if ((slot == LegSlot::DrainAndPush || slot == LegSlot::Projection) && round.history_capture_taken &&
        round.history_snapshot_taken) {
      (void)context.state().unmark_vault(context.local_id());
    }
    return {};
  }
  return {};
}

}  // namespace

Result<void> run_round_legs(const RoundInputs& inputs, RoundClock& clock, bool heartbeat_due,
                            bool explicitly_requested) {
  // A refusal by the gate returns here, before there are legs to run or a stage to put back.
  auto context = open_round(inputs, clock, heartbeat_due, explicitly_requested);
  if (!context) return std::unexpected(std::move(context.error()));
  // Declared after `context` and so destroyed before it, while the keys it wipes still exist.
  KeyWipe wipe{**context};
  RoundState round;
  PassData pass;
  // Held in a variable so that the stage is put back to 0 after a failed pass too. A stage that
  // can't be read is left alone, and a failed reset doesn't alter the result.
  Result<void> result = run_legs(**context, round, pass);
  // The round is over; a vault its lifecycle marked gone meanwhile keeps that mark.
  if (auto stage = inputs.state->round_stage(inputs.local_id); stage && *stage != 4) {
    (void)inputs.state->set_round_stage(inputs.local_id, 0);
  }
  return result;
}

}  // namespace tovel::sync
