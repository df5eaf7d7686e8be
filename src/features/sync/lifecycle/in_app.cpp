/*
 * Records file deletes, moves and renames made inside the app so that sync can account for them.
 * begin_in_app_lifecycle decides whether the vault takes part and gathers the facts later records
 * need into a guard; the note and folder adapters each own one through a shared helper. The
 * expected order is to stand an intent, change the file, then record the event, with a withdrawal
 * if the change did not happen. With an inactive guard each of these calls succeeds without
 * touching the store, so callers need no separate path for vaults that don't sync.
 */
#include "features/sync/lifecycle/in_app.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "features/sync/account/store.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/state/sync_state.hpp"
#include "kernel/command/command.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/migrations.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::lifecycle";

// Keeps the intents of those recordings whose source path is in `paths` and drops them from `held`.
StandingIntents take_intents_of(StandingIntents& held, const std::vector<std::string>& paths) {
  // Entries are matched by exact path, and for a move that is the source. Both lists are split by
  // the same test, so a recording and its earlier state stay together.
  auto named = [&](std::string_view path) { return std::ranges::find(paths, path) != paths.end(); };
  StandingIntents out;
  std::erase_if(held.recorded, [&](Transition& t) {
    if (!named(t.path)) return false;
    out.recorded.push_back(std::move(t));
    return true;
  });
  std::erase_if(held.previous, [&](auto& entry) {
    if (!named(entry.first)) return false;
    out.previous.push_back(std::move(entry));
    return true;
  });
  return out;
}

// What the note and the folder commands share: the guard and the intents it stood.
class GuardedLifecycle {
 public:
  explicit GuardedLifecycle(InAppLifecycleGuard guard) : guard_(std::move(guard)) {}

  bool is_active() const { return guard_.active; }

  // Intents are remembered only after the store accepted them, and repeated calls add to `held_`
  // instead of replacing it. An error leaves `held_` as it was.
  Result<void> stand(std::span<const Transition> transitions) {
    if (!guard_.active) return {};
    auto stood = stand_transition_intents(*guard_.db, guard_.vault, transitions);
    if (!stood) return std::unexpected(std::move(stood.error()));
    for (auto& t : stood->recorded) held_.recorded.push_back(std::move(t));
    for (auto& entry : stood->previous) held_.previous.push_back(std::move(entry));
    return {};
  }

  void withdraw(const std::vector<std::string>& paths) {
    if (!guard_.active) return;
    // Taking the entries out of `held_` first means a second withdrawal of the same path finds
    // nothing and makes no store call. Paths this object never stood, or has already settled, are
    // skipped in the same way.
    auto taken = take_intents_of(held_, paths);
    if (taken.recorded.empty() && taken.previous.empty()) return;
    withdraw_transition_intents(*guard_.db, guard_.vault, std::move(taken));
  }

  // The file change happened: the intents stay standing for the round to discharge.
  void settle(const std::vector<std::string>& paths) { take_intents_of(held_, paths); }

  Result<void> record(std::span<const LifecycleEvent> events) {
    // Whether anything changed is dropped here, but record_in_app_lifecycle also keeps it in
    // `guard_.recorded`.
    auto changed = record_in_app_lifecycle(guard_, events);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  }

  void retire(std::string_view path) { retire_identity_question_after_delete(guard_, path); }

 private:
  InAppLifecycleGuard guard_;
  StandingIntents held_;
};

// Handles one note per call by wrapping the single transition or event in a span of length one.
// The span points at a local, which is fine because the helper has finished with it before the
// method returns.
class NoteLifecycle final : public files::InAppLifecycle {
 public:
  explicit NoteLifecycle(InAppLifecycleGuard guard) : impl_(std::move(guard)) {}

  bool active() const override { return impl_.is_active(); }
  Result<void> record_delete_intent(std::string_view rel_path) override {
    const Transition t = Transition::remove(std::string(rel_path));
    return impl_.stand(std::span(&t, 1));
  }
  void withdraw_delete_intent(std::string_view rel_path) override { impl_.withdraw({std::string(rel_path)}); }
  void retire_identity_question(std::string_view rel_path) override { impl_.retire(rel_path); }
  // Leaves the intent in `held_`; for a delete it is `finish` that settles it.
  Result<void> record_delete(std::string_view rel_path) override {
    const LifecycleEvent event = LifecycleEvent::remove(std::string(rel_path));
    return impl_.record(std::span(&event, 1));
  }
  void finish(std::string_view rel_path) override { impl_.settle({std::string(rel_path)}); }
  Result<void> record_move_intent(std::string_view from, std::string_view to) override {
    const Transition t = Transition::move(std::string(from), std::string(to));
    return impl_.stand(std::span(&t, 1));
  }
  // The target is ignored because the intent was filed under its source: a move from a.md to b.md
  // is withdrawn by a.md.
  void withdraw_move_intent(std::string_view from, std::string_view) override { impl_.withdraw({std::string(from)}); }
  Result<void> record_rename(std::string_view from, std::string_view to) override {
    const LifecycleEvent event = LifecycleEvent::rename(std::string(from), std::string(to));
    auto recorded = impl_.record(std::span(&event, 1));
    // Settles even when the recording failed, and only then returns the result. After this a
    // withdrawal for `from` has no effect, so the standing intent remains for the sync round to
    // work from.
    impl_.settle({std::string(from)});
    return recorded;
  }

 private:
  GuardedLifecycle impl_;
};

// Takes a whole folder operation at once: each list becomes one batch and one call to the helper,
// so an error applies to the batch and not to a single note.
class FolderLifecycleOverGuard final : public vaults::FolderLifecycle {
 public:
  explicit FolderLifecycleOverGuard(InAppLifecycleGuard guard) : impl_(std::move(guard)) {}

  bool active() const override { return impl_.is_active(); }
  Result<void> record_move_intents(const std::vector<vaults::NotePair>& pairs) override {
    std::vector<Transition> transitions;
    for (const auto& pair : pairs) transitions.push_back(Transition::move(pair.from, pair.to));
    return impl_.stand(transitions);
  }
  Result<void> record_delete_intents(const std::vector<std::string>& paths) override {
    std::vector<Transition> transitions;
    for (const auto& path : paths) transitions.push_back(Transition::remove(path));
    return impl_.stand(transitions);
  }
  // Accepts any subset of the batch, so the notes whose files did not change can be withdrawn
  // while the intents of the others stay.
  void withdraw_intents(const std::vector<std::string>& paths) override { impl_.withdraw(paths); }
  Result<void> record_renames(const std::vector<vaults::NotePair>& pairs) override {
    std::vector<LifecycleEvent> events;
    for (const auto& pair : pairs) events.push_back(LifecycleEvent::rename(pair.from, pair.to));
    return impl_.record(events);
  }
  Result<void> record_deletes(const std::vector<std::string>& paths) override {
    std::vector<LifecycleEvent> events;
    for (const auto& path : paths) events.push_back(LifecycleEvent::remove(path));
    return impl_.record(events);
  }
  void retire_identity_question(std::string_view rel_path) override { impl_.retire(rel_path); }
  // Nothing has to be done, since in this class intents are taken back only through
  // withdraw_intents and otherwise stay standing.
  void finish() override {}

 private:
  GuardedLifecycle impl_;
};

}  // namespace

AppError in_app_refusal_for(const AppError& store_error) {
  // The order sets the priority: a migration conflict is reported as incompatible even if the
  // error also carries store damage, and unreadable is what remains when neither is found.
  if (find_migration_conflict(store_error)) return AppError::move_sync_data_incompatible();
  if (find_store_damage(store_error) != nullptr) return AppError::move_sync_data_corrupt();
  return AppError::move_sync_data_unreadable();
}

// Ends in one of three ways: an inactive guard when there is no sync store or the vault has no
// sync id, an error when that cannot be determined, or an active guard.
Result<InAppLifecycleGuard> begin_in_app_lifecycle(AppHandle& app, std::string_view vault,
                                                   const std::filesystem::path& root) {
  InAppLifecycleGuard guard;
  auto db = app.states().get<SyncDb>();
  if (!db) return guard;
  auto identity = read_sync_vault_id(*db, vault);
  // A failed read is not the same as having no sync id. Going on as if the vault did not sync
  // could let a file change pass unrecorded, so the operation is refused before any file is
  // touched.
  if (!identity) {
    log::warn(kTarget, "refusing an in-app file lifecycle transition: the sync store is unreadable",
              {{"vault_id", vault}, {"error", identity.error().message()}});
    return std::unexpected(in_app_refusal_for(identity.error()));
  }
  if (!*identity) return guard;

  guard.active = true;
  guard.db = std::move(db);
  guard.vault = std::string(vault);
  guard.root = root;
  // The facts from here on are optional. If a store is absent or the actor id or seed phase cannot
  // be read, the guard keeps its default for that field and stays active.
  if (auto account = app.states().get<AccountStore>()) {
    if (auto actor = account->device_actor_id()) guard.actor = *actor;
  }
  if (auto state = app.states().get<SyncState>()) {
    // An unreadable seed mark counts as no seed: the events are then recorded, never lost.
    if (auto phase = state->seed_phase(vault)) guard.seed_phase = *phase;
  }
  if (auto cache = app.states().get<CacheDb>()) {
    guard.presence = static_cast<std::uint8_t>(check_vault_presence_by_id(*cache, vault, root));
  }
  return guard;
}

Result<bool> record_in_app_lifecycle(InAppLifecycleGuard& guard, std::span<const LifecycleEvent> events) {
  if (!guard.active) return false;
  // Apart from `recorded`, the inputs are what begin_in_app_lifecycle saw; they are not read
  // again, so all events under one guard are judged by the same facts.
  const LifecycleInputs inputs{guard.vault, guard.actor, guard.root, guard.seed_phase, guard.presence};
  auto changed = record_file_lifecycle(*guard.db, inputs, events);
  if (!changed) return changed;
  // Once set the flag stays set: a first call that changed something and a second that did not
  // still leave it true. A failed call returns before this line and does not alter it.
  guard.recorded = guard.recorded || *changed;
  return changed;
}

// The delete has already happened by now, so a failure is logged and not returned.
void retire_identity_question_after_delete(const InAppLifecycleGuard& guard, std::string_view path) {
  if (!guard.active) return;
  if (auto cleared = clear_pending_identity(*guard.db, guard.vault, path); !cleared) {
    log::warn(kTarget, "could not retire an identity question after delete",
              {{"path", path}, {"error", cleared.error().message()}});
  }
}

// The adapter takes over the guard together with its store handle. It is never null, and for an
// inactive guard `active()` simply returns false.
std::unique_ptr<files::InAppLifecycle> note_lifecycle(InAppLifecycleGuard guard) {
  return std::make_unique<NoteLifecycle>(std::move(guard));
}

std::unique_ptr<vaults::FolderLifecycle> folder_lifecycle(InAppLifecycleGuard guard) {
  return std::make_unique<FolderLifecycleOverGuard>(std::move(guard));
}

}  // namespace tovel::sync
