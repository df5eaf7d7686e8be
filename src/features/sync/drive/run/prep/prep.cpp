/*
 * Runs the round's first leg, which repairs the vault's local bookkeeping before later legs use
 * it. run_round_prep takes the resident-page lock, then the relay client's, and under both
 * prep_under_locks republishes the identity, finishes standing intents, retires stale questions
 * and checks registered pages. Intents come before the page checks because finishing them changes
 * the registers those checks read. A failed page check holds back that page alone, while an error
 * returned by an earlier step ends the leg. Paths held back by rulings collect in PrepRun and
 * reach the round's state only after the locked part succeeds.
 */
#include "features/sync/drive/run/prep/prep.hpp"

#include <system_error>
#include <vector>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/damage.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/run/prep/page_identity.hpp"
#include "features/sync/drive/run/republish/republish.hpp"
#include "features/sync/lifecycle/lifecycle.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace prep {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::run::prep";

template <class T = void>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// Unknown means the path could not be examined, for example when permission is denied. The callers
// test for Absent, so Unknown counts as something standing there and is never taken as proof of a
// delete.
enum class Presence : std::uint8_t { Present, Absent, Unknown };

// Whether anything stands at the path; a link counts as standing there.
Presence presence_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing path can show up as an error code or as the not_found type, depending on the
  // standard library, so both are tested.
  if (ec) return ec == std::errc::no_such_file_or_directory ? Presence::Absent : Presence::Unknown;
  return status.type() == std::filesystem::file_type::not_found ? Presence::Absent : Presence::Present;
}

// Every row of a one-table query in one read, each made by `make` from the statement.
template <class T, class Make>
Result<std::vector<T>> read_rows(SyncDb& db, std::string_view local, std::string_view sql, Make make) {
  // All rows are gathered before the caller acts on them, so rows can be deleted in its loop
  // without a statement still open on the table. An empty table gives an empty vector.
  auto rows = db.read(local, [&](sqlite::Connection& conn) -> Result<std::vector<T>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail<std::vector<T>>(std::move(stmt.error()));
    std::vector<T> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<std::vector<T>>(std::move(row.error()));
      if (!*row) return out;
      out.push_back(make(*stmt));
    }
  });
  // Failures of the connection and of the statement both pass through here, so damage to the store
  // is marked in one place.
  if (!rows) return fail<std::vector<T>>(mark_sync_store_damage(std::move(rows.error())));
  return rows;
}

Result<std::vector<TransitionIntent>> read_intents(SyncDb& db, std::string_view local) {
  return read_rows<TransitionIntent>(db, local, "SELECT path, kind, dest FROM sync_transition_intents ORDER BY path",
                                     [](const sqlite::Statement& row) {
                                       return TransitionIntent::from_row(row.column_text(0), row.column_text_view(1),
                                                                         row.column_optional_text(2));
                                     });
}

Result<std::vector<std::string>> read_question_paths(SyncDb& db, std::string_view local) {
  return read_rows<std::string>(db, local, "SELECT path FROM sync_pending_identity ORDER BY path",
                                [](const sqlite::Statement& row) { return row.column_text(0); });
}

// Removes the row only while it still stands as it was read.
Result<void> drop_intent_as_read(SyncDb& db, std::string_view local, const TransitionIntent& row) {
  return db.write_each(local, [&](sqlite::Connection& conn) -> Result<void> {
    // Delete rows may have a NULL destination, and in SQL `dest = NULL` matches nothing; `IS`
    // matches NULL with NULL and otherwise compares like `=`.
    auto stmt = conn.prepare("DELETE FROM sync_transition_intents WHERE path = ?1 AND kind = ?2 AND dest IS ?3");
    if (!stmt) return fail(std::move(stmt.error()));
    Result<void> bound = stmt->bind(1, std::string_view(row.path));
    if (bound) bound = stmt->bind(2, std::string_view(row.stored_kind));
    if (bound) bound = row.stored_dest ? stmt->bind(3, std::string_view(*row.stored_dest)) : stmt->bind_null(3);
    if (!bound) return bound;
    return stmt->run();
  });
}

// A failure is only logged: the row then stays and is read again by the next prep. The
// `path_field` argument names the log field, "path" for deletes and "from" for moves.
void discharge(PrepRun& run, const TransitionIntent& row, std::string_view warning, std::string_view path_field) {
  if (auto r = drop_intent_as_read(run.db(), run.local(), row); !r) {
    log::warn(kTarget, warning, {{"local_id", run.local()}, {path_field, row.path}, {"error", r.error().message()}});
  }
}

// A delete of `path`; `row` is the intent discharged when done (a move whose file went away is
// finished as a delete of its source).
Result<void> finish_delete(PrepRun& run, const std::string& path, const TransitionIntent& row) {
  auto resolved = resolve_vault_path(run.context.inputs.vault_folder, path);
  if (!resolved) return {};
  auto guard = run.lock_files();
  if (!guard) return fail(std::move(guard.error()));
  // Only a file that is surely gone gets a tombstone. If something still stands there, the intent
  // is dropped below without touching the page.
  if (presence_of(*resolved) == Presence::Absent) {
    auto tombstoned = record_lifecycle_tombstone(run.db(), run.local(), run.context.device_actor, path, run.now_ms());
    // Returning before the discharge keeps the intent for the next round, and returning success
    // lets the remaining intents go on.
    if (!tombstoned) {
      log::warn(kTarget, "could not complete a delete intent; retrying next round",
                {{"local_id", run.local()}, {"path", path}, {"error", tombstoned.error().message()}});
      return {};
    }
    // False means no tombstone was recorded, so history and the written and removed records are
    // left alone, though the intent is still discharged.
    if (*tombstoned) {
      run.retire_history(path, true);
      if (auto r = run.record_written_and_removed(path); !r) return r;
      log::info(kTarget, "completed an interrupted delete from its standing intent",
                {{"local_id", run.local()}, {"path", path}});
    }
  }
  discharge(run, row, "could not discharge a delete intent", "path");
  return {};
}

// Works out from the disk how far the move got. With a.md moving to b.md: a.md still there means
// it did not happen and the intent is dropped; both gone means a delete of a.md; only b.md there
// means the rename is recorded. The intent must have a destination, as is_move() ensures, because
// it is dereferenced at once.
Result<void> finish_move(PrepRun& run, const TransitionIntent& intent) {
  const std::string& from = intent.path;
  const std::string& to = *intent.dest;
  const auto discharge_move = [&] { discharge(run, intent, "could not discharge a move intent", "from"); };
  auto dest = resolve_vault_path(run.context.inputs.vault_folder, to);
  if (!dest) {
    discharge_move();
    return {};
  }
  {
    auto guard = run.lock_files();
    if (!guard) return fail(std::move(guard.error()));
    auto source = resolve_vault_path(run.context.inputs.vault_folder, from);
    // The source is looked at under the lock, so a program write holding the same lock cannot be
    // caught halfway.
    if (!source || presence_of(*source) != Presence::Absent) {
      guard->native().unlock();
      discharge_move();
      return {};
    }
    const Presence at_dest = presence_of(*dest);
    if (at_dest == Presence::Absent) {
      // finish_delete takes the file lock itself, so this hold has to end first. It then looks at
      // the source again under its own lock, which covers a file that appeared in between.
      guard->native().unlock();
      return finish_delete(run, from, intent);
    }
    auto bytes = run.db().query_blob_by_path(run.local(), "SELECT blob FROM sync_page_registers WHERE path = ?1", from);
    if (!bytes) return fail(std::move(bytes.error()));
    // Without a register at the source, or with one already deleted, there is no live page to
    // rename, and the intent is simply discharged.
    if (*bytes) {
      auto reg = decode_local_register(from, **bytes);
      if (!reg) return fail(std::move(reg.error()));
      if (!reg->deleted) {
        auto renamed = record_lifecycle_rename(run.db(), run.local(), run.context.device_actor, from, to, run.now_ms());
        if (!renamed) return fail(std::move(renamed.error()));
        // The recovery slot and the path records follow only a rename the store really made, and
        // they do so while the file lock is still held.
        if (*renamed) {
          recovery::move_recovery_slot(run.context.inputs.history, run.hooks.recovery, run.local(), from, to,
                                       run.hooks.notify);
          SyncState& state = run.context.state();
          if (auto r = state.record_written_path(run.local(), from); !r) return r;
          if (auto r = state.record_written_path(run.local(), to); !r) return r;
          if (auto r = state.record_moved_path(run.local(), from, to); !r) return r;
          log::info(kTarget, "completed an interrupted rename from its standing intent",
                    {{"local_id", run.local()}, {"from", from}, {"to", to}});
        }
      }
    }
  }
  discharge_move();
  return {};
}

// A question whose file went away is retired only when the file is still missing under the lock.
Result<void> retire_stale_question(PrepRun& run, const std::string& path) {
  const auto& folder = run.context.inputs.vault_folder;
  auto resolved = resolve_vault_path(folder, path);
  // This look without the lock spares taking it for a question whose file still stands. A file can
  // appear before the lock is held, so the path is resolved and examined again below, and that
  // second answer decides.
  if (!resolved || presence_of(*resolved) != Presence::Absent) return {};
  auto guard = run.lock_files();
  if (!guard) return fail(std::move(guard.error()));
  resolved = resolve_vault_path(folder, path);
  if (!resolved || presence_of(*resolved) != Presence::Absent) return {};
  if (auto r = clear_pending_identity(run.db(), run.local(), path); !r) {
    log::warn(kTarget, "could not retire a stale identity question; retrying next round",
              {{"local_id", run.local()}, {"path", path}, {"error", r.error().message()}});
  }
  return {};
}

// Steps 3 to 7, under the resident-page and relay-client locks the caller holds.
Result<void> prep_under_locks(PrepRun& run, RelayClient& client, sync_protocol::KeyView write_capability) {
  const RoundContext& context = run.context;
  const RoundInputs& in = context.inputs;
  if (in.account == nullptr || in.unlocked == nullptr) return fail(AppError::sync("this round has no account store"));
  const std::string label = run.hooks.vault_label ? run.hooks.vault_label(run.local())
                                                  : in.vault_folder.filename().string();
  const RepublishInputs republish{
      .synced_vault = context.synced_vault,
      .local_id = run.local(),
      .held_root = context.held_root,
      .account_write = in.account_capability,
      .write_capability = write_capability,
      .client = client,
      .account = *in.account,
      .unlocked = *in.unlocked,
      .state = context.state(),
      .vault_label = label,
      .clock = context.clock,
      .random = sync_protocol::os_random_bytes(),
      .pacing = RelayPacing{.clock = in.clock, .sleep = {}},
  };
  // An error here, such as a root that disagrees with this device's, ends the leg before any
  // intent, question or page is touched.
  if (auto r = republish_vault_identity(republish); !r) return r;

  auto intents = read_intents(run.db(), run.local());
  if (!intents) return fail(std::move(intents.error()));
  for (const TransitionIntent& intent : *intents) {
    auto done = intent.is_move() ? finish_move(run, intent) : finish_delete(run, intent.path, intent);
    // Only hard errors arrive here, such as a missing write lock or an unreadable register.
    // Failures meant to be retried were logged inside and came back as success.
    if (!done) return done;
  }

  auto questions = read_question_paths(run.db(), run.local());
  if (!questions) return fail(std::move(questions.error()));
  for (const std::string& path : *questions) {
    if (auto r = retire_stale_question(run, path); !r) return r;
  }

  // Read after the intents are finished, so a completed rename is listed under its new path.
  auto paths = registered_paths(run.db(), run.local());
  if (!paths) return fail(std::move(paths.error()));
  // Most pages need nothing of the check; their reads share one transaction.
  const std::vector<bool> needs = pages_needing_check(run, *paths);
  // `needs` runs parallel to `paths`: for {false, true, false} only the second path gets the full
  // check.
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (!needs[i]) continue;
    const std::string& path = (*paths)[i];
    auto checked = check_registered_page(run, path);
    if (checked) continue;
    log::warn(kTarget, "page prep failed; skipped for this round", {{"path", path}, {"error", checked.error().message()}});
    // Written straight to the round's state, so it stands even if the leg fails later. A page that
    // fails is both held back and reported, whereas one waiting on a ruling is only held back.
    run.state.held_back_paths.insert(path);
    run.state.page_failures.push_back(build_page_failure(path, checked.error()));
  }
  return {};
}

}  // namespace

}  // namespace prep

TransitionIntent TransitionIntent::from_row(std::string path, std::string_view kind, std::optional<std::string> dest) {
  // The stored fields keep the row exactly as read, since the discharge matches on them. A "move"
  // without a destination thus becomes a delete of its path, yet is still removed as a "move" row.
  TransitionIntent intent{std::move(path), std::nullopt, std::string(kind), std::move(dest)};
  if (kind == "move" && intent.stored_dest) intent.dest = intent.stored_dest;
  return intent;
}

Result<bool> run_round_prep(const RoundContext& context, RoundState& state, const PrepHooks& hooks) {
  const RoundInputs& in = context.inputs;
  prep::PrepRun run{context, state, hooks, {}};
  // The callback returns nothing, so its outcome travels through `done`, which starts as success.
  Result<void> done;
  // The resident pages, then the relay client, from the first step to the close.
  auto held = context.state().with_resident_pages([&](ResidentVaults& vaults) {
    // Makes sure the vault has an entry among the resident ones; try_emplace leaves an existing
    // entry as it is.
    vaults.try_emplace(std::string(context.local_id()));
    if (in.relay == nullptr) {
      done = prep::fail(AppError::sync("this round has no relay client"));
      return;
    }
    auto client = lock_relay_client(*in.relay);
    if (!client) {
      done = prep::fail(std::move(client.error()));
      return;
    }
    // Derived only once both locks are held and wiped as soon as the steps return, so nothing may
    // keep a view of it beyond that call.
    sync_protocol::Key32 capability = sync_protocol::derive_write_capability(context.generation_key.view());
    done = prep::prep_under_locks(run, **client, capability.view());
    sync_protocol::wipe(capability.writable());
  });
  // Checked before `done`, because if the resident pages could not be taken the callback may not
  // have run and `done` would still say success.
  if (!held) return prep::fail<bool>(std::move(held.error()));
  if (!done) return prep::fail<bool>(std::move(done.error()));
  // Reached only when the locked steps succeeded; after an error the paths held back by rulings
  // are not passed on.
  state.held_back_paths.insert(run.held_back.begin(), run.held_back.end());

  if (auto r = check_round_budget(context.state(), context.sync_db(), context.clock, in.hooks.boundary, 0); !r) {
    return prep::fail<bool>(std::move(r.error()));
  }
  // Asked last, after both locks are released, so a vault replaced while the leg was working is
  // noticed before the next leg starts.
  auto changed = vault_changed_mid_round(context.sync_db(), context.state(), context.local_id(), context.synced_vault);
  if (!changed) return prep::fail<bool>(std::move(changed.error()));
  if (*changed) {
    log::info(prep::kTarget, "vault lineage replaced mid-round", {{"local_id", context.local_id()}});
    return true;
  }
  return false;
}

void place_prep_leg(RoundLegs& legs, PrepHooks hooks) {
  // The hooks are moved into the closure, so they live as long as the leg table's entry, and each
  // run borrows them by reference.
  legs[static_cast<std::size_t>(LegSlot::Prep)] = [hooks = std::move(hooks)](const RoundContext& context,
                                                                              RoundState& state,
                                                                              PassData&) -> Result<LegFlow> {
    auto replaced = run_round_prep(context, state, hooks);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    return *replaced ? LegFlow::Stop : LegFlow::GoOn;
  };
}

}  // namespace tovel::sync
