/*
 * Runs the inbound part of a round: asks the relay for changes, applies them, settles what they
 * mean for the files, then registers notes that are new on disk. The restore leg must run first,
 * because the incoming leg takes the RegistryState it leaves in PassData. Within the incoming leg
 * one IncomingScope, with a single LateEffects, goes from exchange to closing_steps while the
 * resident pages and the relay client are held. A registry the key cannot read skips the closing
 * steps and is dealt with after both are let go. Paths and page ids left in RoundState feed later
 * legs.
 */
#include "features/sync/drive/run/legs_in/incoming.hpp"

#include <optional>
#include <span>
#include <vector>

#include "components/sync_protocol/kdf.hpp"
#include "features/files/listing.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "features/sync/drive/batch_round/poll/poll.hpp"
#include "features/sync/drive/batch_round/poll/registry_stream.hpp"
#include "features/sync/drive/batch_round/sweep/sweep.hpp"
#include "features/sync/drive/history_lane/dissolved_binding.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/late_effects/pass.hpp"
#include "features/sync/drive/late_effects/round_files.hpp"
#include "features/sync/drive/mapping/dissolve.hpp"
#include "features/sync/drive/page/birth.hpp"
#include "features/sync/drive/page/confirm.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "features/sync/drive/run/legs_in/ingest.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round/successor.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_in";
constexpr std::string_view kOutTarget = "tovel::sync::drive::run::legs_out";

std::uint64_t wall_ms(const Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
}

// The leg's outcome inside the resident-pages lock: success, an error, or a registry the key
// cannot read (handled once the relay client is let go).
enum class Unreadable : std::uint8_t { No, FromPoll, FromSweep };

struct Exchange {
  Unreadable unreadable = Unreadable::No;
};

// A first sync reads the registry stream and then sweeps, without a poll. A later round polls, and
// sweeps only when the heartbeat is due or the poll's answer asks for it.
Result<Exchange> exchange(IncomingScope& scope, bool first_sync) {
  const RoundContext& context = scope.context;
  if (first_sync) {
    auto stream = fetch_registry_stream(scope.relay, context.synced_vault, scope.registry, scope.db(),
                                        scope.local_id(), scope.key(), scope.random);
    if (!stream) return fail<Exchange>(std::move(stream.error()));
    // Assigned rather than merged, since the leg's effects are still empty at this point.
    scope.effects = std::move(*stream);
  }
  bool sweep = first_sync || context.heartbeat_due;
  if (!first_sync) {
    std::optional<std::uint64_t> history_after;
    // History takes part only with a key, a store and a root id together. Otherwise, or when the
    // cursor cannot be read, `history_after` stays empty and the poll goes ahead without it.
    if (context.history_key && context.inputs.history && context.root_id) {
      auto cursor = history_lane::read_history_cursor(*context.inputs.history, scope.local_id(), *context.root_id);
      if (cursor) {
        history_after = *cursor;
      } else {
        log::warn(kOutTarget, "could not read the history cursor; history waits a round",
                  {{"local_id", scope.local_id()}, {"error", cursor.error().message()}});
      }
    }
    auto polled = run_poll(scope, history_after);
    if (!polled) return fail<Exchange>(std::move(polled.error()));
    sweep = sweep || polled->sweep;
  }
  // Tested before the sweep, so a registry the key cannot read ends the exchange even when a
  // heartbeat is due.
  if (scope.effects.unreadable_under_key) return Exchange{Unreadable::FromPoll};
  if (!sweep) return Exchange{};
  auto walked = run_sweep_walk(scope);
  if (!walked) return fail<Exchange>(std::move(walked.error()));
  return Exchange{walked->unreadable ? Unreadable::FromSweep : Unreadable::No};
}

// The relay's list of notes cannot be read under the current key: the write-refused mark, the
// successor question, and the warning unless the relay names a successor.
Result<void> refuse_unreadable_registry(const RoundContext& context) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  // Set before the successor question, so the mark stands even when that question fails.
  if (auto r = state.mark_vault_refusal(local, RefusalKind::WriteRefused); !r) return r;
  auto before = state.read_vault(local);
  if (!before) return fail<void>(std::move(before.error()));
  // A vault already marked as replaced is not asked about again. It goes straight to the warning,
  // as does one with no stored row.
  if (*before && !(*before)->lineage_replaced) {
    if (auto r = check_generation_successor(state, *context.inputs.relay, *context.inputs.account,
                                            *context.inputs.clock, local, context.synced_vault);
        !r) {
      return r;
    }
    // The call above returns only success or failure; its answer is in the stored row, which is
    // therefore read a second time.
    auto after = state.read_vault(local);
    if (!after) return fail<void>(std::move(after.error()));
    if (*after && (*after)->lineage_replaced) return {};
  }
  log::warn(kTarget, "relay vault unreadable under the current key", {{"local_id", local}});
  return {};
}

// This device's first recorded revision of a page, from the vault's history store.
BirthRevisionReader birth_revision_reader(history::HistoryDb& history, std::string local) {
  // The reader borrows the history store, which must outlive it, and keeps its own copy of the id.
  return [&history, local = std::move(local)](std::string_view path) -> Result<std::optional<std::string>> {
    auto birth = read_own_birth_revision(history, local, path);
    if (!birth) return fail<std::optional<std::string>>(std::move(birth.error()));
    // Each kind other than Found becomes an empty value, so that callers can tell it from a failed
    // read.
    if (birth->kind != BirthLookup::Kind::Found) return std::optional<std::string>();
    return std::optional<std::string>(std::move(birth->bytes));
  };
}

// Goes over one listing twice: the first loop only reads which notes have a register, the second
// writes ids and registers for the rest. A note whose registration fails is held back and the
// others go on, while a failed id lookup in the first loop ends the whole step.
Result<void> register_new_notes(const RoundContext& context, RoundState& round, RandomBytes& random) {
  SyncDb& db = context.sync_db();
  const std::string& local = context.local_id();
  // The source of a pending move is passed over in both loops: its file has still to follow its
  // page and must not be taken for a new note.
  auto pending = pending_move_sources(db, local);
  if (!pending) return fail<void>(std::move(pending.error()));
  auto notes = files::list_vault_notes(context.inputs.vault_folder);
  if (!notes) return fail<void>(std::move(notes.error()));
  // Only a vault with a history store has unwritten days: without one every note is registered.
  BirthRevisionReader reader;
  if (context.inputs.history != nullptr) reader = birth_revision_reader(*context.inputs.history, local);
  const BirthRevisionReader* birth = reader ? &reader : nullptr;
  // Which notes are registered already, read under one store transaction: almost all of them in
  // a round after the first.
  std::vector<bool> registered(notes->size(), false);
  // The callback reports a failed lookup here and itself returns success, while `read` records
  // that it ran. This keeps two failures apart: a transaction that never opened leads to a second
  // attempt without one, a failed lookup does not.
  std::optional<AppError> unread;
  bool read = false;
  auto read_all = [&]() -> Result<void> {
    read = true;
    for (std::size_t i = 0; i < notes->size() && !unread; ++i) {
      const std::string& path = (*notes)[i].rel_path;
      if (round.held_back_paths.contains(path) || pending->contains(path)) continue;
      auto existing = page_id_for_path(db, local, path);
      if (!existing) {
        unread = std::move(existing.error());
        break;
      }
      if (!*existing) continue;
      // A page id without a register is a registration cut short between its two writes: it is
      // finished below with the stored id. A register that cannot be read is left to its readers.
      auto reg = page_register(db, local, path);
      // True for a register that was found and for a read that failed; false only when the read
      // succeeded and found none.
      registered[i] = !reg || *reg;
    }
    return {};
  };
  // Should the transaction not open, the reads run on their own.
  if (auto batched = db.read_batch(local, read_all); !batched && !read) (void)read_all();
  // Nothing has been written yet, so a failed lookup leaves no note half handled.
  if (unread) return fail<void>(std::move(*unread));
  for (std::size_t i = 0; i < notes->size(); ++i) {
    const std::string& path = (*notes)[i].rel_path;
    if (registered[i] || round.held_back_paths.contains(path) || pending->contains(path)) continue;
    // Skipped without being held back or counted as a failure, so the next listing considers the
    // day again.
    if (is_unwritten_journal_day(birth, context.inputs.vault_folder, local, path)) continue;
    // The id is handed on as a Result, so a failure to store it comes back through `finished` like
    // a failure of the register write.
    const Result<PageId> stored = ensure_page_id(db, local, path, random);
    auto finished =
        finish_page_registration(stored, db, local, path, context.device_actor, wall_ms(*context.inputs.clock));
    if (!finished) {
      log::warn(kTarget, "new page registration failed; skipped", {{"path", path}, {"error", finished.error().message()}});
      // Later steps that consult this set, such as the onboarding triage, leave the path alone for
      // the round.
      round.held_back_paths.insert(path);
      round.page_failures.push_back(build_page_failure(path, finished.error()));
      continue;
    }
    // Dereferencing `stored` relies on finish_page_registration succeeding only when it was given
    // an id.
    round.registered_pages.insert(*stored);
    // The declined-work leg empties this list and gives the notes their first ingest.
    round.new_page_paths.push_back(path);
  }
  return {};
}

// The leg's late effects run until a retry of the refused entries makes no progress. The seqs the
// phases journal wait in `journaled` for the round.
Result<void> run_late_effects_to_fixed_point(LateEffectsScope& late, LateEffects& effects, bool first_sync,
                                             std::vector<std::uint64_t>& journaled) {
  // The cursor is read anew before each run of the phases, here and after a retry, because
  // applying entries in between may have moved it.
  auto at = registry_cursor(late.db, late.local_id);
  if (!at) return fail<void>(std::move(at.error()));
  if (auto r = apply_late_effects(late, effects.displacements, *at, journaled, effects); !r) return r;
  std::vector<PageRegister> refused = std::exchange(effects.refused, {});
  // With 5 refused entries, a retry that leaves 3 has its displacements applied and is followed by
  // a retry of those 3. If 3 come back again, the loop ends.
  while (!refused.empty()) {
    LateEffects retried;
    for (const PageRegister& entry : refused) {
      if (auto r = apply_registry_entry(late.registry, late.db, late.local_id, late.key, entry, retried, late.random);
          !r) {
        return r;
      }
    }
    // An equal count means that no entry got through. Returning before the report keeps the same
    // refusals from being announced again.
    if (retried.refused.size() == refused.size()) return {};
    if (auto r = report_late_effect_notes(late.state, late.local_id, retried, !first_sync, late.failures); !r) return r;
    auto again = registry_cursor(late.db, late.local_id);
    if (!again) return fail<void>(std::move(again.error()));
    // Frames the retry itself minted travel with the round's journaled seqs, like the phases' own.
    journaled.insert(journaled.end(), retried.journaled.begin(), retried.journaled.end());
    if (auto r = apply_late_effects(late, retried.displacements, *again, journaled, effects); !r) return r;
    refused = std::move(retried.refused);
  }
  return {};
}

// Runs only after an exchange that could read the registry. The presence check stands ahead of the
// steps that change files, and registration comes last so that it lists the folder as the late
// effects left it.
Result<void> closing_steps(IncomingScope& scope, IncomingLegInputs& inputs) {
  const RoundContext& context = scope.context;
  RoundState& round = scope.round;
  LateEffects& effects = scope.effects;
  SyncDb& db = context.sync_db();
  const std::string& local = context.local_id();
  if (auto r = context.state().clear_vault_flags(local); !r) return r;
  if (auto r = report_late_effect_notes(context.state(), local, effects, !inputs.first_sync, round.page_failures); !r) {
    return r;
  }
  auto failed = failed_pages(db, local);
  if (!failed) return fail<void>(std::move(failed.error()));
  for (const PageId& page : *failed) {
    // The registry stream has a page id of its own but is no note, so it must not enter the repair
    // or onboarding sets.
    if (page == sync_protocol::kRegistryPageId) continue;
    if (auto r = classify_page(db, local, page, round.repair_pages, round.onboarding_pages); !r) return r;
  }
  // The folder may have gone or been swapped during the exchange, so its presence is checked anew
  // before files are moved, trashed or listed.
  if (auto r = vault_presence_refusal(context.recheck_presence(), context.inputs.vault_folder); !r) return r;
  // Without a write lock the dissolving of conflict copies is left out, and the steps after it
  // still run.
  if (context.inputs.write_lock != nullptr) {
    DissolveContext dissolve{db, context.state(), *context.inputs.write_lock, context.inputs.history, nullptr,
                             local, context.inputs.vault_folder, context.device_actor};
    if (context.inputs.history != nullptr) {
      dissolve.bind_history = [&history = *context.inputs.history, account = context.inputs.history_account, local](
                                  const std::array<std::uint8_t, 16>& page, const VaultId& vault_id,
                                  const PageId& synced) {
        return bind_page_history(history, account, local, page, vault_id, synced);
      };
    }
    if (auto r = dissolve_conflict_copies(dissolve, inputs.registry.registers); !r) {
      log::warn(kTarget, "could not converge a contest loser; retrying next round",
                {{"local_id", local}, {"error", r.error().message()}});
    }
  }
  static const PageMap kNoPages;
  LateEffectsScope late{db,          context.state(), local,        context.synced_vault, context.device_actor,
                        scope.key(), scope.registry,  scope.pages,  inputs.page_map ? *inputs.page_map : kNoPages,
                        round.page_failures, scope.relay, context.clock, scope.random};
  // Kept in a named local because `late` holds a pointer into it until the phases and the drain
  // are done.
  const std::optional<LateEffectFiles> files = late_effect_files(context.inputs);
  if (files) late.files = &*files;
  std::vector<std::uint64_t> journaled;
  if (auto r = run_late_effects_to_fixed_point(late, effects, inputs.first_sync, journaled); !r) {
    // These seqs belong to frames already stored, so the round must learn of them on the failure
    // path as well.
    round.journaled_registry_seqs.insert(round.journaled_registry_seqs.end(), journaled.begin(), journaled.end());
    // The error that ended the phases is the one returned; a failure of this drain is only logged.
    log_ending_drain_failure(drain_late_effects(late, effects, !inputs.first_sync));
    return r;
  }
  round.journaled_registry_seqs.insert(round.journaled_registry_seqs.end(), journaled.begin(), journaled.end());
  return register_new_notes(context, round, scope.random);
}

template <class F>
void take_override(F& own, F& override_with) {
  // An empty override leaves the default in place.
  if (override_with) own = std::move(override_with);
}

}  // namespace

// Builds the default hooks, then lets each override that is set replace its counterpart. The store
// is captured by reference, so the hooks must not outlive it; the vault's id is copied into them.
IncomingHooks round_incoming_hooks(const RoundContext& context, IncomingHooks overrides) {
  SyncDb& db = context.sync_db();
  const std::string local = context.local_id();
  IncomingHooks hooks;
  // Only the first batch goes in the poll; the legs cut off wait, unacknowledged, for the next one.
  hooks.first_batch = [&db, local](std::vector<batch::PageRequest> legs) -> Result<std::vector<batch::PageRequest>> {
    auto source = split_page_legs(db, local, std::move(legs));
    if (!source) return fail<std::vector<batch::PageRequest>>(std::move(source.error()));
    const std::optional<std::span<batch::PageRequest>> first = next_push_batch(*source);
    // Having nothing to push is an empty batch, not an error.
    if (!first) return std::vector<batch::PageRequest>{};
    return take_batch(*first);
  };
  hooks.confirm_pushed_frames = [&db, local](PageState& page, const VersionVector& server_vv) {
    return sync::confirm_pushed_frames(page, db, local, server_vv);
  };
  take_override(hooks.first_batch, overrides.first_batch);
  take_override(hooks.confirm_pushed_frames, overrides.confirm_pushed_frames);
  // No default is built for this hook: it stays empty unless the override sets it.
  take_override(hooks.apply_asset_registers, overrides.apply_asset_registers);
  return hooks;
}

// The relay client is locked inside the resident-pages lock, and both are held through the
// exchange and the closing steps.
Result<LegFlow> run_incoming_leg(const RoundContext& context, RoundState& round, IncomingLegInputs& inputs) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  RandomBytes& random = inputs.random != nullptr ? *inputs.random : sync_protocol::os_random_bytes();
  // Summed before the resident-pages lock is taken: the sum reads every vault's pages under it.
  auto budget = sum_other_vaults_residency(state, local, estimate_page_push_bytes(inputs.registry));
  if (!budget) return fail<LegFlow>(std::move(budget.error()));

  LateEffects effects;
  // The callback returns nothing, so its outcome leaves through this variable, while `locked`
  // tells whether the locked call itself went through. Both have to be checked.
  Result<Exchange> exchanged = Exchange{};
  auto locked = state.with_resident_pages([&](ResidentVaults& vaults) {
    ResidentPages& pages = vaults[local];
    auto guard = lock_relay_client(*context.inputs.relay);
    if (!guard) {
      exchanged = fail<Exchange>(std::move(guard.error()));
      return;
    }
    // Takes over the guard, so the client stays locked until the callback ends.
    RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                    context.clock, context.root_id);
    const IncomingHooks hooks = round_incoming_hooks(context, inputs.overrides);
    // The scope borrows locals of this callback and of the function around it, so nothing may keep
    // it after the callback returns.
    IncomingScope scope{context, round, inputs.registry, pages, *budget, relay.session, effects, random, hooks, {}};
    exchanged = exchange(scope, inputs.first_sync);
    // A failure in the closing steps replaces the exchange's success, and so becomes the leg's
    // error.
    if (exchanged && exchanged->unreadable == Unreadable::No) {
      if (auto r = closing_steps(scope, inputs); !r) {
        exchanged = fail<Exchange>(std::move(r.error()));
      }
    }
  });
  if (!locked) return fail<LegFlow>(std::move(locked.error()));
  if (!exchanged) return fail<LegFlow>(std::move(exchanged.error()));
  // The successor question takes the relay client itself, so it runs after the hold above ended.
  if (exchanged->unreadable != Unreadable::No) {
    if (auto r = refuse_unreadable_registry(context); !r) return fail<LegFlow>(std::move(r.error()));
  }
  // A registry that could not be read also ends here: once it is marked, the leg answers GoOn and
  // does not stop the round.
  return LegFlow::GoOn;
}

Leg make_registry_restore_leg() {
  return [](const RoundContext& context, RoundState&, PassData& pass) -> Result<LegFlow> {
    auto restored = restore_registry_frames(context.sync_db(), context.local_id(), context.synced_vault,
                                            context.inputs.vault_folder, context.device_actor,
                                            context.generation_key.view());
    if (!restored) return fail<LegFlow>(std::move(restored.error()));
    // Stored without its static type; the legs that need it must cast to exactly RegistryState, or
    // they find nothing.
    pass.registry_state = std::move(*restored);
    return LegFlow::GoOn;
  };
}

// The leg owns its overrides but only borrows `random`, which must live as long as the leg does.
// Null selects the operating system's source.
Leg make_incoming_leg(IncomingHooks overrides, RandomBytes* random) {
  return [overrides = std::move(overrides), random](const RoundContext& context, RoundState& round,
                                                    PassData& pass) -> Result<LegFlow> {
    // The pointer form of any_cast gives null for an empty value or another type, so legs run in
    // the wrong order end in an error instead of an exception.
    auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
    if (registry == nullptr) return fail<LegFlow>(AppError::sync("the incoming leg runs after the registry restore"));
    IncomingLegInputs inputs{*registry, pass.first_sync, overrides, random, &pass_page_map(pass)};
    return run_incoming_leg(context, round, inputs);
  };
}

void place_incoming_legs(RoundLegs& legs, IncomingHooks overrides, RandomBytes* random) {
  // The two slots are filled together because the incoming leg fails without the state that the
  // restore leg leaves.
  legs[static_cast<std::size_t>(LegSlot::RegistryRestore)] = make_registry_restore_leg();
  legs[static_cast<std::size_t>(LegSlot::Incoming)] = make_incoming_leg(std::move(overrides), random);
}

}  // namespace tovel::sync
