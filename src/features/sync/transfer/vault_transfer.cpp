/*
 * Copies a registered vault out into a package folder, and turns such a package back into a
 * registered vault at a new path. Both entry points pass a body to run_transfer, which owns the
 * activity, the transfer lock and the optional staging path the body fills in. The body first runs
 * its refusals, then copies into staging, passes the commit that ends cancelling, and moves the
 * folder to its destination. A staging path still set when the body returns means the move was not
 * reached or failed, and the folder is deleted. Import writes the stores after the move and
 * registers the vault last, so the registry gains it once its stores are in place.
 */
#include "features/sync/transfer/vault_transfer.hpp"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/recovery/lookups/lookups.hpp"
#include "features/sync/transfer/preflight/preflight.hpp"
#include "features/sync/transfer/slot.hpp"
#include "features/vaults/activation.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/vault_commands.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/store.hpp"
#include "kernel/store/witness.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::sync::transfer";

RandomSource& random_of(const TransferContext& context) {
  return context.random ? *context.random : system_random();
}

bool is_cancel(const AppError& error) { return error.is(AppError::Variant::TransferCancelled); }

// A cancelled transfer gets an ending of its own, so it is not reported on the activity as a
// failure with an error.
void finish_activity(ActivityHandle& activity, const Result<void>& result) {
  if (result) {
    activity.finish(ActivityOutcome::Ok);
  } else if (is_cancel(result.error())) {
    activity.finish(ActivityOutcome::Cancelled);
  } else {
    activity.fail(result.error());
  }
}

// The staging folder of a transfer that did not reach its move goes with all it holds.
void drop_staging(const std::optional<fs::path>& staging) {
  // Unset in two cases: the body failed before it staged anything, or it finished the move and
  // reset the path.
  if (!staging) return;
  std::error_code ec;
  fs::remove_all(*staging, ec);
  // The transfer's own result stands whatever happens here, so a failed removal is logged and goes
  // no further. The log gets a key made from the path, not the path itself.
  if (ec) log::warn(kTarget, "could not remove a transfer's staging folder", {{"path", path_hash_key(*staging)}, {"error", ec.message()}});
}

// The transfer task's frame: the activity is open and the transfer lock held for the whole body;
// the slot is emptied and the staging folder dropped before the lock goes.
template <class T, class Body>
Result<T> run_transfer(const TransferContext& context, ActivitySource source, ActivityLabel label,
                       const fs::path& far_side, Body&& body) {
  // Begun before the lock is taken, so a transfer that waits for another one already shows in the
  // feed.
  ActivityHandle activity = activity_begin(source, std::move(label), ActivityKind::Determinate, context.notify);
  set_activity_path(activity, far_side);
  const std::string operation = next_transfer_operation_id();
  std::unique_lock lock(transfer_lock());
  // Registered under the lock, so one transfer's registration is not overwritten by the next. The
  // body hands the same operation id to the note copy and to the commit.
  register_transfer(operation, activity);
  std::optional<fs::path> staging;
  // The body gets `staging` by reference: whichever early return it takes, the path it stored is
  // still here for drop_staging.
  Result<T> result = body(operation, activity, staging);
  unregister_transfer();
  drop_staging(staging);
  lock.unlock();
  if (result) {
    finish_activity(activity, {});
  } else {
    // The error is copied, not moved, because `result` is still to be returned to the caller.
    finish_activity(activity, std::unexpected(result.error()));
  }
  return result;
}

// The test's observer, with the copy's progress also shown on the activity.
NoteCopyObserver reporting_to(ActivityHandle& activity, const NoteCopyObserver& watched) {
  // Copies the observer and swaps its progress callback alone; its other settings pass through.
  // The lambda holds its own copy of `watched` but refers to `activity`, so the returned observer
  // must not outlive the activity.
  NoteCopyObserver observer = watched;
  observer.progress = [&activity, watched](std::size_t done, std::size_t total) {
    activity.report_progress(activity_count(done), activity_count(total));
    if (watched.progress) watched.progress(done, total);
  };
  return observer;
}

// A folder that already exists counts as success, since create_directories sets no error for it.
Result<void> make_store_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::io(io_error_with_context(IoError::from_error_code(ec), folder)));
  return {};
}

// Keeps "not there" apart from "could not tell": a failed look is an error naming the store,
// because answering false would let an export finish without a store the vault does have.
Result<bool> store_present(const fs::path& path, HistoryStore store) {
  auto present = import_store_exists(path);
  if (!present) {
    return std::unexpected(
        AppError::export_store_unchecked(err::ExportStoreUnchecked{store, present.error().message()}));
  }
  return *present;
}

// The vault's sync store copied into the staging folder, when it has one.
Result<void> export_sync_store(const TransferContext& context, std::string_view vault_id, const fs::path& staging) {
  auto sync_path = sync_db_path(context.sync.data_root(), vault_id);
  if (!sync_path) return std::unexpected(std::move(sync_path.error()));
  auto has_sync = store_present(*sync_path, HistoryStore::SyncHistory);
  if (!has_sync) return std::unexpected(std::move(has_sync.error()));
  // No store is a success that writes nothing, not even the folder. On import the missing file is
  // what tells import_sync_store that there is nothing to bring in.
  if (!*has_sync) return {};
  const fs::path folder = staging / std::string(kPackageSyncFolder);
  if (auto made = make_store_folder(folder); !made) return made;
  return vacuum_into(context.sync, vault_id, folder / std::string(kSyncDbFileName));
}

// The vault's history store copied into the staging folder, when it has one.
Result<void> export_history_store(const TransferContext& context, std::string_view vault_id, const fs::path& staging) {
  auto history_path = history::history_db_path(context.sync.data_root(), vault_id);
  if (!history_path) return std::unexpected(std::move(history_path.error()));
  auto has_history = store_present(*history_path, HistoryStore::RevisionHistory);
  if (!has_history) return std::unexpected(std::move(has_history.error()));
  if (!*has_history) return {};
  const fs::path folder = staging / std::string(kPackageHistoryFolder);
  if (auto made = make_store_folder(folder); !made) return made;
  // Answers false when the store has vanished since the check above, which is not an error.
  auto copied = vacuum_history_store_into(context.history, vault_id, folder / std::string(history::kHistoryDbFileName));
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (!*copied) {
    // Gone between the look and the copy: the package simply has no history.
    std::error_code ec;
    // Removes the folder made a moment ago. `remove` does not delete a folder with something in
    // it, and a failure here is ignored.
    fs::remove(folder, ec);
  }
  return {};
}

// The name to show for a path, or none when it has no usable one. "/backup/Notes/" normalizes with
// an empty filename because of the trailing slash, so its parent "/backup/Notes" is taken and
// gives "Notes". "/" is its own root, is not shortened and gives none, as do "" and "a/..", which
// normalizes to ".".
std::optional<std::string> last_component(std::string_view text) {
  fs::path path = fs::path(std::string(text)).lexically_normal();
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Requires that the id chosen for the destination has neither store yet, registered or not, so the
// import does not meet another vault's data. A look that fails refuses too, instead of passing for
// absence. With both stores held, the sync store is the one reported.
Result<void> refuse_held_stores(const fs::path& data_root, std::string_view id, const std::string& shown) {
  auto sync_path = sync_db_path(data_root, id);
  if (!sync_path) return std::unexpected(std::move(sync_path.error()));
  auto history_path = history::history_db_path(data_root, id);
  if (!history_path) return std::unexpected(std::move(history_path.error()));
  auto unchecked = [&](const AppError& e) {
    return AppError::import_store_unchecked(err::ImportStoreUnchecked{e.message(), shown});
  };
  auto sync_held = import_store_exists(*sync_path);
  if (!sync_held) return std::unexpected(unchecked(sync_held.error()));
  if (*sync_held) return std::unexpected(AppError::import_sync_history_held(err::ImportSyncHistoryHeld{shown}));
  auto history_held = import_store_exists(*history_path);
  if (!history_held) return std::unexpected(unchecked(history_held.error()));
  if (*history_held) return std::unexpected(AppError::import_history_held(err::ImportHistoryHeld{shown}));
  return {};
}

// Separate from the store check above because a registered vault may have no stores at all, and
// its folder must still not be taken over.
Result<void> refuse_registered_id(AppState& config, std::string_view id, const std::string& shown) {
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  for (const Vault& v : *registered) {
    if (v.id == id) return std::unexpected(AppError::import_folder_is_vault(err::ImportFolderIsVault{shown}));
  }
  return {};
}

// With a cache the vaults module decides; without one the presence check runs against the data
// root, in the variant that allows a new folder.
Result<void> refuse_unconfirmed(const TransferContext& context, std::string_view id, const fs::path& destination) {
  if (context.cache) return vaults::refuse_unconfirmed_folder(*context.cache, id, destination);
  return vault_presence_refusal(check_vault_presence_allowing_new(context.sync.data_root(), id, destination),
                                destination);
}

// Two local stores writing one relay vault under one actor would equivocate on the relay.
Result<void> refuse_vault_synced_here(const TransferContext& context, const fs::path& package) {
  const fs::path store = package / std::string(kPackageSyncFolder) / std::string(kSyncDbFileName);
  // A package without a sync store names no relay vault, so there is nothing to clash with.
  if (!regular_file_at(store)) return {};
  auto holder = store_holding_package_vault(context.sync, context.config, store);
  if (!holder) return std::unexpected(std::move(holder.error()));
  // The flag lets the error tell a vault that is registered here from one whose store remains
  // although it is closed.
  if (*holder) return std::unexpected(AppError::vault_already_synced_here(err::VaultAlreadySyncedHere{(*holder)->closed}));
  return {};
}

// Works on a temporary copy: the package is left as it was, and the store appears at `target`
// after the asset halves have been cleared, not before.
Result<void> import_sync_store(const TransferContext& context, const fs::path& package, const fs::path& target) {
  const fs::path source = package / std::string(kPackageSyncFolder) / std::string(kSyncDbFileName);
  if (!regular_file_at(source)) return {};
  auto copy = copy_store_to_temp(source, target, random_of(context));
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto cleared = clear_imported_asset_halves(copy->path()); !cleared) return cleared;
  return persist_store_copy(std::move(*copy), target);
}

Result<void> import_history_store(const TransferContext& context, const fs::path& package, const fs::path& target,
                                  HistorySpec spec) {
  // `spec` comes from inspect_package_history, run before the notes were copied. Absent means
  // there is no file to open, so this return must come first.
  if (spec == HistorySpec::Absent) return {};
  const fs::path source = package / std::string(kPackageHistoryFolder) / std::string(history::kHistoryDbFileName);
  auto copy = copy_store_to_temp(source, target, random_of(context));
  if (!copy) return std::unexpected(std::move(copy.error()));
  // Just this kind of history has its shares rewritten for this device's account; other kinds go
  // in as copied. The rewrite comes before the persist, so a failed one leaves nothing at
  // `target`.
  if (spec == HistorySpec::Current) {
    if (auto rewritten = rewrite_imported_history_shares(context.account, copy->path()); !rewritten) return rewritten;
  }
  return persist_store_copy(std::move(*copy), target);
}

}  // namespace

// Reads the relay vault id from the package's store, collects the ids named by the local stores,
// and looks for a match. The package is opened read-only.
Result<std::optional<SyncedHolder>> store_holding_package_vault(SyncDb& sync, AppState& config,
                                                                const fs::path& package_sync_store) {
  auto conn = open_store_read_only(fs::absolute(package_sync_store));
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto vault = SyncDb::read_vault_id(*conn);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // A store that names no relay vault cannot be a second copy of one.
  if (!*vault) return std::nullopt;

  StoreBaseSurvey walk;
  auto folders = list_store_base_folders(sync.data_root());
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const auto& id : *folders) {
    auto stored = read_sync_vault_id(sync, id);
    // One unreadable local store is logged and passed over so that it does not block the import.
    // An empty answer therefore means that no store that could be read holds the vault.
    if (!stored) {
      log::warn(kTarget, "a local sync store could not be read while looking for the imported vault",
                {{"vault_id", id}, {"error", stored.error().message()}});
      continue;
    }
    if (*stored) walk.identities.emplace(id, **stored);
  }
  auto holder = find_local_store_of_vault(walk, **vault, std::nullopt, {});
  if (!holder) return std::nullopt;
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  // A vault counts as open while the registry lists its id. If the holder is "a1" and the registry
  // lists just "b2", `open` is false and the answer carries closed = true.
  const bool open = std::any_of(registered->begin(), registered->end(), [&](const Vault& v) { return v.id == *holder; });
  return SyncedHolder{*holder, !open};
}

Result<void> export_vault_stores(const TransferContext& context, std::string_view vault_id, std::string_view dest,
                                 bool include_history) {
  // Looked up before the frame starts because the label needs the name. A failure is kept and
  // returned inside the body, so the failed export still shows as an activity, labelled with the
  // plain id.
  auto entry = vaults::find_registered_vault_entry(context.config, vault_id);
  ActivityLabel label = activity_label::Exporting{ellipsize_middle(entry ? entry->name : std::string(vault_id))};
  return run_transfer<void>(
      context, ActivitySource::Export, std::move(label), fs::path(std::string(dest)),
      [&](const std::string& operation, ActivityHandle& activity, std::optional<fs::path>& staging) -> Result<void> {
        if (!entry) return std::unexpected(std::move(entry.error()));
        // Resolved first, so the checks, the staging folder and the move all work on the same
        // canonical path.
        auto destination = vaults::canonical_vault_path(fs::path(std::string(dest)));
        if (!destination) return std::unexpected(std::move(destination.error()));
        if (auto r = refuse_destination_inside_vault(*destination, context.config); !r) return r;
        // The answer is kept until the end, because finish_transfer_move has to know whether an
        // empty folder was already at the destination.
        auto was_empty = check_transfer_destination(*destination, TransferPurpose::Export);
        if (!was_empty) return std::unexpected(std::move(was_empty.error()));
        auto staged = stage_transfer_folder(*destination, kExportStagingPrefix, random_of(context));
        if (!staged) return std::unexpected(std::move(staged.error()));
        // From here run_transfer answers for the folder: any error return below gets it removed.
        staging = *staged;

        const NoteCopyObserver observer = reporting_to(activity, context.observer);
        const fs::path root = vaults::vault_root_of(context.config, *entry);
        // The stores are copied by SQLite under their own locks while the notes are copied: the
        // three share nothing but the staging folder, where their names never meet. Without a
        // thread to spare a copy runs here instead, after the notes.
        constexpr auto kBeside = std::launch::async | std::launch::deferred;
        // Both lambdas refer to this body's locals and read `*staging` from another thread, so the
        // path must not change until both futures have been collected.
        auto sync_copy = std::async(kBeside, [&] { return export_sync_store(context, vault_id, *staging); });
        auto history_copy = std::async(kBeside, [&]() -> Result<void> {
          return include_history ? export_history_store(context, vault_id, *staging) : Result<void>{};
        });
        auto copied = copy_vault_notes(root, *staging, NoteCopyMode::Export, operation, observer);
        // Both results are collected before any is checked. An earlier return on a failed note
        // copy could otherwise skip a deferred copy or hide its error handling behind a future's
        // destructor; this way no copy is still writing when the staging folder is dropped. If
        // several fail, the notes' error is returned first, then the sync store's, then the
        // history's.
        auto sync_copied = sync_copy.get();
        auto history_copied = history_copy.get();
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (!sync_copied) return sync_copied;
        if (!history_copied) return history_copied;
        // Needs all three copies finished, and stands before the commit so that a failure here
        // still leaves the destination untouched.
        if (auto synced = sync_staging_tree(*staging); !synced) return synced;

        // The last point where a cancel takes effect; past it the transfer runs on to the move.
        if (auto committed = commit_transfer_or_cancel(operation, activity); !committed) return committed;
        if (context.after_commit) context.after_commit();
        if (auto moved = finish_transfer_move(*was_empty, *staging, *destination); !moved) return moved;
        // The move succeeded, so there is no staging folder left to drop. A failed move returns
        // above with the path still set.
        staging.reset();
        return {};
      });
}

Result<ImportedVault> import_vault_stores(const TransferContext& context, std::string_view src, std::string_view dest,
                                          bool strip) {
  const auto name = last_component(src);
  ActivityLabel label = name ? ActivityLabel(activity_label::Importing{ellipsize_middle(*name)})
                             : ActivityLabel(activity_label::ImportingVault{});
  // Lives outside the body because the extra activity entry is pushed after the transfer's frame
  // has closed.
  std::size_t skipped_count = 0;
  auto imported = run_transfer<ImportedVault>(
      context, ActivitySource::Import, std::move(label), fs::path(std::string(src)),
      [&](const std::string& operation, ActivityHandle& activity,
          std::optional<fs::path>& staging) -> Result<ImportedVault> {
        const fs::path given{std::string(src)};
        struct stat st {};
        // `stat` follows symbolic links, so a link to a folder is accepted. A missing path and a
        // plain file get the same error.
        if (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return std::unexpected(AppError::invalid_path("not an export folder: " + std::string(src)));
        }
        auto package = vaults::canonical_vault_path(given);
        if (!package) return std::unexpected(std::move(package.error()));
        auto destination = vaults::canonical_vault_path(fs::path(std::string(dest)));
        if (!destination) return std::unexpected(std::move(destination.error()));
        // Tested both ways: with the package at /a/p, the destination /a/p/new would be built
        // inside the folder being read, and the destination /a would have to take in the package
        // itself.
        if (path_within(*destination, *package) || path_within(*package, *destination)) {
          return std::unexpected(AppError::import_overlaps_export());
        }
        const std::string shown = utf8_lossy(destination->native());

        // The id comes from the destination, not from the package, so the checks for stores and
        // registration can run before anything is copied.
        auto id = vaults::vault_id_for_path(*destination);
        if (!id) return std::unexpected(std::move(id.error()));
        const fs::path& data_root = context.sync.data_root();
        auto store_folder = vault_state_dir(data_root, *id);
        if (!store_folder) return std::unexpected(std::move(store_folder.error()));
        // Leftovers of earlier transfers are cleared from the vault's state folder before its
        // stores are looked for.
        remove_dead_transfer_staging(*store_folder, true);
        if (auto r = refuse_held_stores(data_root, *id, shown); !r) return std::unexpected(std::move(r.error()));
        if (auto r = refuse_registered_id(context.config, *id, shown); !r) return std::unexpected(std::move(r.error()));
        if (auto r = refuse_destination_inside_vault(*destination, context.config); !r) {
          return std::unexpected(std::move(r.error()));
        }
        // Done ahead of the copy so that a package whose history cannot be accepted is refused
        // while the destination is still untouched.
        auto spec = inspect_package_history(*package);
        if (!spec) return std::unexpected(std::move(spec.error()));
        // When stripped, the package's sync store is not imported, so no second local store for
        // its relay vault can arise and the check is not needed.
        if (!strip) {
          if (auto r = refuse_vault_synced_here(context, *package); !r) return std::unexpected(std::move(r.error()));
        }
        if (auto r = refuse_unconfirmed(context, *id, *destination); !r) return std::unexpected(std::move(r.error()));
        auto was_empty = check_transfer_destination(*destination, TransferPurpose::Import);
        if (!was_empty) return std::unexpected(std::move(was_empty.error()));

        auto staged = stage_transfer_folder(*destination, kImportStagingPrefix, random_of(context));
        if (!staged) return std::unexpected(std::move(staged.error()));
        // The refusals above came before this folder existed; errors from here to the move have it
        // removed by run_transfer.
        staging = *staged;
        const NoteCopyObserver observer = reporting_to(activity, context.observer);
        auto skipped = copy_vault_notes(*package, *staging, NoteCopyMode::Import, operation, observer);
        if (!skipped) return std::unexpected(std::move(skipped.error()));
        // Taken now because the list itself is moved into the result below, or lost if a later
        // step fails.
        skipped_count = skipped->size();
        if (auto synced = sync_staging_tree(*staging); !synced) return std::unexpected(std::move(synced.error()));
        if (auto r = commit_transfer_or_cancel(operation, activity); !r) return std::unexpected(std::move(r.error()));
        if (context.after_commit) context.after_commit();
        if (auto r = finish_transfer_move(*was_empty, *staging, *destination); !r) {
          return std::unexpected(std::move(r.error()));
        }
        // The notes are at their destination now: an error in the steps below no longer removes
        // them.
        staging.reset();

        auto sync_target = sync_db_path(data_root, *id);
        if (!sync_target) return std::unexpected(std::move(sync_target.error()));
        if (!strip) {
          if (auto r = import_sync_store(context, *package, *sync_target); !r) return std::unexpected(std::move(r.error()));
        }
        auto history_target = history::history_db_path(data_root, *id);
        if (!history_target) return std::unexpected(std::move(history_target.error()));
        if (auto r = import_history_store(context, *package, *history_target, *spec); !r) {
          return std::unexpected(std::move(r.error()));
        }
        // Comes after both stores, so a failed store import returns without adding the vault to
        // the registry.
        auto vault = vaults::register_vault_folder(context.config, *destination, std::nullopt);
        if (!vault) return std::unexpected(std::move(vault.error()));
        log::info(kTarget, "a vault was imported from a transfer package",
                  {{"local_id", vault->id}, {"skipped", static_cast<std::uint64_t>(skipped_count)}, {"history", std::string(history_spec_name(*spec))}});
        return ImportedVault{std::move(*vault), std::move(*skipped), *spec};
      });
  // Runs once the lock is released and the import's own activity has ended. The count survives a
  // failure after the copy, so the entry is pushed then too; with 3 skipped files it says 3, with
  // none it is not pushed.
  if (skipped_count > 0) {
    push_activity_entry(ActivitySource::Import, activity_label::FilesNotImported{activity_count(skipped_count)},
                        context.notify);
  }
  return imported;
}

}  // namespace tovel::sync
