/*
 * Lists, restores and deletes a vault's attachments against the asset rows of its sync store. The
 * delete command and the storage clean-up each build an AssetDeleteTarget and meet in
 * delete_asset_with_scope, which either deletes on this device only or records an intent, checks
 * references, projects the tombstone and marks the intent trashed, in that order. A refusal after
 * the intent is recorded drops it again, while an error leaves it in place. A transcript is
 * settled after its asset, by settle_asset_sidecar or inside the local delete. Command bodies take
 * shared state from the app and run inside run_asset_task.
 */
#include "features/sync/asset_status/commands/asset_commands.hpp"

#include <cctype>
#include <exception>
#include <utility>

#include "features/assets/census.hpp"
#include "features/assets/commands.hpp"
#include "features/files/trash.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/state/sync_state.hpp"
#include "features/vaults/folders.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {

namespace {

constexpr std::string_view kTarget = "tovel::sync::asset_status";

std::string hex(const AssetId& asset) { return sync_protocol::encode_hex16(asset); }

// Reference checks go by file name, so "img/a.png" is asked about as "a.png". A path ending in a
// slash has an empty file name and comes back whole, so the result is empty only for empty input.
std::string file_name_or_path(std::string_view rel_path) {
  const auto name = std::filesystem::path(std::string(rel_path)).filename().string();
  return name.empty() ? std::string(rel_path) : name;
}

Result<void> trash_file(const AssetDeleteTarget& target, const std::filesystem::path& file) {
  return target.trash ? target.trash(file) : files::move_to_trash(file);
}

// A refusal of the trash owner is anything but a moved or already missing file.
bool tombstone_refused(TombstoneOutcome outcome) {
  return outcome != TombstoneOutcome::Done && outcome != TombstoneOutcome::AlreadyGone;
}

// The hash the row holds for the copy on this device, handed to project_asset_tombstone as the
// witness of which bytes the delete meant. It is empty when the row has no local half or that half
// has no hash.
std::optional<Hash> witness_of(const AssetRow& row) {
  if (row.local && row.local->hash) return row.local->hash;
  return std::nullopt;
}

// Reached for a local-only delete, and also for an everywhere delete in a vault whose sync is off,
// which is why the requested scope is logged. No intent is recorded on either branch, and a
// successful outcome has local_only set so the caller can tell what was really applied.
Result<AssetDeleteOutcome> delete_here_only(const AssetDeleteTarget& target, std::string_view rel_path,
                                            DeleteScope scope) {
  log::info(kTarget, "deleting an asset locally only; nothing replicates",
            {{"local_id", target.vault}, {"path", rel_path}, {"scope", scope == DeleteScope::Everywhere ? "everywhere" : "local-only"}});
  if (target.trash) {
    // A caller with a trash of its own (the storage clean-up) has checked the file; the asset goes
    // to that trash and its transcript is settled here only.
    auto abs = resolve_vault_path(target.root, rel_path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    // This branch moves the file itself, so it has to ask about references first; the other branch
    // hands the same question to delete_unreferenced_asset as a test.
    auto referenced = target.referenced(file_name_or_path(rel_path));
    if (!referenced) return std::unexpected(std::move(referenced.error()));
    if (*referenced) return std::unexpected(AppError::attachment_in_use(err::AttachmentInUse{std::string(rel_path)}));
    auto trashed = trash_file(target, *abs);
    if (!trashed) {
      // Only a full disk is reported to the exhaustion state here. Other failures are just
      // returned, and a success leaves the flag as it was.
      if (error_is_disk_full(trashed.error())) target.exhaustion.set_disk_full(target.vault, true);
      return std::unexpected(std::move(trashed.error()));
    }
    AssetDeleteOutcome out;
    out.local_only = true;
    // The here-only scope is fixed, whatever the caller asked for, so settling skips the row
    // lookup and records no intent for the transcript. An error from it is returned although the
    // asset itself is already in the trash.
    if (auto sidecar = assets::transcript_sidecar_name(rel_path); sidecar && target.settle_sidecar) {
      auto settled = settle_asset_sidecar(target, *sidecar, kSidecarHereOnly);
      if (!settled) return std::unexpected(std::move(settled.error()));
      out.sidecar = *sidecar;
      out.sidecar_outcome = *settled;
    }
    return out;
  }
  // The directory argument is ignored because target.referenced already knows its vault and needs
  // just the name.
  const assets::ReferenceTest test = [&](const std::filesystem::path&, std::string_view name) {
    return target.referenced(name);
  };
  auto deleted = assets::delete_unreferenced_asset(target.root, rel_path, test);
  if (!deleted) {
    if (error_is_disk_full(deleted.error())) target.exhaustion.set_disk_full(target.vault, true);
    return std::unexpected(std::move(deleted.error()));
  }
  AssetDeleteOutcome out;
  out.local_only = true;
  // The inner optional is set when a transcript went along with the asset, and holds its path;
  // without one the outcome keeps its default, Kept.
  if (*deleted) {
    out.sidecar = **deleted;
    out.sidecar_outcome = SidecarOutcome::DeletedHere;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and char may be signed, so each
  // byte goes through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is null when the app holds no such state, so callers test it before use. The shared
// pointer keeps the state alive for as long as the command body runs.
template <class State>
std::shared_ptr<State> managed(AppHandle& app) {
  return app.states().get<State>();
}

}  // namespace

std::optional<AssetId> parse_asset_id(std::string_view text) {
  // Two digits make one byte, so 32 digits fill the 16 bytes of an id. Lowering the case first
  // lets "AB" and "ab" name the same byte; characters that are not hex digits are left to
  // decode_hex16.
  if (text.size() != 32) return std::nullopt;
  return sync_protocol::decode_hex16(lower(text));
}

// Returns nothing on purpose of its callers' flow: they already have a refusal to report, so a
// failure to clear the intent is logged and does not replace that error.
void drop_refused_intent(SyncDb& db, std::string_view vault, std::string_view path, std::string_view reason) {
  log::info(kTarget, "delete refused; clearing the intent so no tombstone publishes",
            {{"local_id", vault}, {"path", path}, {"reason", reason}});
  if (auto dropped = drop_asset_intent(db, vault, path); !dropped) {
    log::warn(kTarget, "the refused delete's intent could not be cleared",
              {{"local_id", vault}, {"path", path}, {"error", dropped.error().message()}});
  }
}

// The two texts have different readers: the reason goes to the log, the message goes into the
// error that is returned.
AppError refuse_asset_delete(SyncDb& db, std::string_view vault, std::string_view path, std::string_view reason,
                             std::string message) {
  drop_refused_intent(db, vault, path, reason);
  return AppError::invalid_path(std::move(message));
}

// Settles a transcript in one of three ways. A referenced one is kept; one with a live row and a
// scope other than here-only goes through intent and tombstone as its asset does; one without a
// live row, or with the here-only scope, is just moved to the trash on this device. An everywhere
// request can therefore end as DeletedHere when the transcript was never synced.
Result<SidecarOutcome> settle_asset_sidecar(const AssetDeleteTarget& target, std::string_view sidecar_path,
                                            std::uint8_t sidecar_scope) {
  // The check comes before any intent is written, so a transcript still in use never has one
  // recorded here. For the asset itself the order is the reverse.
  auto referenced = target.referenced(file_name_or_path(sidecar_path));
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  if (*referenced) {
    log::info(kTarget, "the sidecar is still referenced; it stays", {{"local_id", target.vault}, {"path", sidecar_path}});
    return SidecarOutcome::Kept;
  }
  if (sidecar_scope != kSidecarHereOnly) {
    auto row = live_asset_at_path(target.db, target.vault, sidecar_path);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      // The intent is stored before the file is touched, so an error from the projection below
      // leaves it recorded.
      if (auto r = record_asset_intent(target.db, target.vault, sidecar_path, (*row)->asset); !r) {
        return std::unexpected(std::move(r.error()));
      }
      auto outcome = project_asset_tombstone(target.exhaustion, target.db, target.vault, target.root, (*row)->asset,
                                             sidecar_path, witness_of(**row), target.trash);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // A refusal is not an error for the caller, since the asset's own delete can still stand.
      // The intent must go, though, or the transcript's deletion would still be published; unlike
      // drop_refused_intent, a failure to drop it is returned.
      if (tombstone_refused(*outcome)) {
        log::info(kTarget, "the sidecar's delete was refused; it stays as an unreferenced asset and publishes nothing",
                  {{"local_id", target.vault}, {"path", sidecar_path}, {"outcome", tombstone_outcome_name(*outcome)}});
        if (auto r = drop_asset_intent(target.db, target.vault, sidecar_path); !r) {
          return std::unexpected(std::move(r.error()));
        }
        return SidecarOutcome::Kept;
      }
      // Reached only after Done or AlreadyGone, so an intent is never marked trashed while the
      // projection refused the file.
      if (auto r = mark_asset_intent_trashed(target.db, target.vault, sidecar_path); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return SidecarOutcome::DeletedEverywhere;
    }
  }
  auto abs = resolve_vault_path(target.root, sidecar_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  std::error_code ec;
  // With the error_code overload a failed check does not throw and counts as a missing file. Kept
  // here means that nothing was deleted, not that a file is there.
  if (!std::filesystem::exists(*abs, ec)) return SidecarOutcome::Kept;
  auto trashed = trash_file(target, *abs);
  // The exhaustion state sees success and failure alike, and must see the result before the next
  // line moves the error out of it.
  target.exhaustion.note_store_result(trashed, target.vault);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return SidecarOutcome::DeletedHere;
}

// Carries out a delete at the widest reach the vault allows. Everywhere in a vault with sync on
// needs a live row and replicates; everywhere with sync off falls back to this device and answers
// local_only = true. The sidecar scope matters only on the replicating path, because
// delete_here_only does not receive it.
Result<AssetDeleteOutcome> delete_asset_with_scope(const AssetDeleteTarget& target, std::string_view rel_path,
                                                   DeleteScope scope, std::uint8_t sidecar_scope) {
  if (scope == DeleteScope::Everywhere) {
    auto enabled = sync_enabled(target.db, target.vault);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return delete_here_only(target, rel_path, scope);
  } else {
    return delete_here_only(target, rel_path, scope);
  }

  auto row = live_asset_at_path(target.db, target.vault, rel_path);
  if (!row) return std::unexpected(std::move(row.error()));
  auto abs = resolve_vault_path(target.root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  const std::string name = abs->filename().string();
  // The name is what the reference check below asks about, so a path without one is refused before
  // any intent is written.
  if (name.empty()) return std::unexpected(AppError::invalid_path(std::string(rel_path) + " has no file name"));
  // Without a live row there is no asset id to put in an intent. The refusal also clears an intent
  // that an earlier attempt may have left at this path.
  if (!*row) {
    return std::unexpected(refuse_asset_delete(
        target.db, target.vault, rel_path, "this file isn't synced, so there's nothing to delete on other devices",
        "Tovel hasn't synced this file yet, so it can't delete " + std::string(rel_path) +
            " on your other devices. You can delete it on this device."));
  }
  const AssetRow& asset = **row;
  log::info(kTarget, "recording a delete intent; the deletion replicates as an authenticated tombstone",
            {{"local_id", target.vault}, {"asset", hex(asset.asset)}, {"path", rel_path}});
  if (auto r = record_asset_intent(target.db, target.vault, rel_path, asset.asset); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // A failed check leaves the intent for the lane to judge again.
  auto referenced = target.referenced(name);
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  // The intent is dropped directly, not through refuse_asset_delete, because the user should see
  // an attachment-in-use error and not an invalid path.
  if (*referenced) {
    drop_refused_intent(target.db, target.vault, rel_path, "a note picked the asset up since the scan");
    return std::unexpected(AppError::attachment_in_use(err::AttachmentInUse{name}));
  }
  // The id, path and witness all come from the row read above, so they describe one asset.
  // AlreadyGone passes as success: the file is missing here, but the intent is still marked
  // trashed and the deletion can reach the other devices.
  auto outcome = project_asset_tombstone(target.exhaustion, target.db, target.vault, target.root, asset.asset, rel_path,
                                         witness_of(asset), target.trash);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (tombstone_refused(*outcome)) {
    return std::unexpected(refuse_asset_delete(
        target.db, target.vault, rel_path, "the trash owner refused (reused path or edited bytes)",
        std::string(rel_path) + " was not the file this delete described; nothing was deleted and nothing was published"));
  }
  if (auto r = mark_asset_intent_trashed(target.db, target.vault, rel_path); !r) {
    return std::unexpected(std::move(r.error()));
  }
  AssetDeleteOutcome out;
  // The asset's intent is already marked by now, so an error while settling the transcript does
  // not undo the asset's own delete.
  if (auto sidecar = assets::transcript_sidecar_name(rel_path); sidecar && target.settle_sidecar) {
    auto settled = settle_asset_sidecar(target, *sidecar, sidecar_scope);
    if (!settled) return std::unexpected(std::move(settled.error()));
    out.sidecar = *sidecar;
    out.sidecar_outcome = *settled;
  }
  return out;
}

// Translates the clean-up's request into the shared delete and its outcome back. The target holds
// references to the request's root and to locals of this function, so it must not outlive the
// call, and request.root must not be null. A non-empty trash makes a local delete take the branch
// that moves the file there.
Result<vaults::AssetDeleteOutcome> storage_asset_delete(SyncDb& db, ExhaustionState& exhaustion,
                                                        const vaults::AssetDeleteRequest& request, TrashFile trash) {
  // The clean-up's test takes vault-relative paths; the core asks by file name, of the asset or
  // of its transcript.
  const std::string asset_path(request.rel_path);
  const std::optional<std::string> transcript = assets::transcript_sidecar_name(asset_path);
  const AssetDeleteTarget target{db, exhaustion, *request.root, request.vault_id,
                                 [&](std::string_view name) -> Result<bool> {
                                   // A request without a reference test counts as unreferenced, so
                                   // the delete goes ahead.
                                   if (!request.still_referenced) return false;
                                   // The core passes a bare file name, while the request's test
                                   // wants a path. A name equal to the transcript's is answered
                                   // with the transcript's path; every other name is taken to mean
                                   // the asset.
                                   if (transcript && file_name_or_path(*transcript) == name) {
                                     return request.still_referenced(*transcript);
                                   }
                                   return request.still_referenced(asset_path);
                                 },
                                 std::move(trash), request.transcript_scope.has_value()};
  // An absent scope compares unequal to LocalOnly and gives 0, the same as everywhere. That value
  // is not used then, since settle_sidecar is false in the target.
  const std::uint8_t sidecar_scope =
      request.transcript_scope == DeleteScope::LocalOnly ? kSidecarHereOnly : std::uint8_t{0};
  auto done = delete_asset_with_scope(target, request.rel_path, request.scope, sidecar_scope);
  if (!done) return std::unexpected(std::move(done.error()));
  vaults::AssetDeleteOutcome out;
  out.applied = done->local_only ? DeleteScope::LocalOnly : DeleteScope::Everywhere;
  // A kept transcript is left out, so the clean-up counts only one that was really deleted.
  // DeletedHere becomes LocalOnly even when everywhere was asked for.
  if (done->sidecar && done->sidecar_outcome != SidecarOutcome::Kept) {
    out.transcript = std::pair{*done->sidecar, done->sidecar_outcome == SidecarOutcome::DeletedEverywhere
                                                   ? DeleteScope::Everywhere
                                                   : DeleteScope::LocalOnly};
  }
  return out;
}

namespace {

// The database, sync state and configuration are required, but the account store is not. Without
// it, or when its actor id cannot be read, the listing still succeeds and no row owes anything.
Result<Json> asset_status_body(const std::string& vault_id, AppHandle& app) {
  auto db = managed<SyncDb>(app);
  auto state = managed<SyncState>(app);
  auto config = managed<AppState>(app);
  auto account = managed<AccountStore>(app);
  if (!db || !state || !config) return std::unexpected(AppError::sync("sync state is not initialised"));
  auto report = [&]() -> Result<AssetStatusReport> {
    if (auto known = ensure_known_vault(*config, db->data_root(), vault_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    std::optional<ActorId> actor;
    if (account) {
      if (auto read = account->device_actor_id()) actor = *read;
    }
    return collect_asset_statuses(*db, *state, vault_id, actor);
  }();
  if (!report) return std::unexpected(std::move(report.error()));
  Json assets = Json::array();
  for (const auto& status : report->statuses) assets.push_back(asset_status_json(status));
  return Json{{"vault_id", report->vault}, {"assets", std::move(assets)}, {"totals", asset_totals_json(report->totals)}};
}

// Fetches nothing itself: it marks the asset's row and leaves the download to a later round. An id
// that does not parse is refused before the store is asked.
Result<Json> restore_asset_body(const std::string& vault_id, const std::string& asset_id, AppHandle& app) {
  auto db = managed<SyncDb>(app);
  auto config = managed<AppState>(app);
  if (!db || !config) return std::unexpected(AppError::sync("sync state is not initialised"));
  if (auto known = ensure_known_vault(*config, db->data_root(), vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  const auto asset = parse_asset_id(asset_id);
  if (!asset) return std::unexpected(AppError::invalid_path("invalid asset id: " + asset_id));
  auto row = read_sync_asset_row(*db, vault_id, *asset);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        AppError::invalid_path(asset_id + " is not an asset this vault knows about; nothing was restored"));
  }
  AssetRow restored = **row;
  log::info(kTarget, "restore requested; the asset is queued for an explicit fetch",
            {{"local_id", vault_id}, {"asset", hex(restored.asset)}, {"path", restored.path}});
  // The change is made on a copy of the whole row, so the other fields are written back as read.
  // The old cause is cleared along with setting the flag, or the row would still carry the reason
  // of its earlier state.
  restored.restore = true;
  restored.cause.reset();
  if (auto r = put_asset_row(*db, vault_id, restored); !r) return std::unexpected(std::move(r.error()));
  return Json(nullptr);
}

Result<Json> delete_asset_body(const std::string& vault_id, const std::string& rel_path, const Json& scope,
                              AppHandle& app) {
  DeleteScope chosen = DeleteScope::Everywhere;
  // The scope is compared as a JSON value, so null, a number or a missing string matches neither
  // name and is refused. dump() can print such a value in the message, where reading it as a
  // string would throw.
  if (scope == "local-only") {
    chosen = DeleteScope::LocalOnly;
  } else if (scope != "everywhere") {
    return std::unexpected(AppError::invalid_path("invalid delete scope: " + scope.dump()));
  }
  auto db = managed<SyncDb>(app);
  auto exhaustion = managed<ExhaustionState>(app);
  auto write_lock = managed<FileWriteLock>(app);
  if (!db || !exhaustion || !write_lock) return std::unexpected(AppError::sync("sync state is not initialised"));
  const vaults::FolderContext ctx = vaults::folder_context(app);
  auto root = vaults::resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // The guard stays in scope until the function returns, which covers the reference check, the
  // trash move and the intent writes of delete_asset_with_scope.
  auto guard = write_lock->lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // A named copy is needed because the target keeps a reference to the root and the lambda
  // captures it; both last until the end of this function.
  const std::filesystem::path vault_root = *root;
  const AssetDeleteTarget target{*db, *exhaustion, vault_root, vault_id,
                                 [&](std::string_view name) { return assets::asset_is_referenced(vault_root, name); },
                                 {}};
  // Scope 0 sends the transcript everywhere with its asset. For a local-only delete the value has
  // no effect.
  auto done = delete_asset_with_scope(target, rel_path, chosen, 0);
  if (!done) return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

}  // namespace

// Only exceptions are rewritten; an error the body returns passes through unchanged. With the
// label "asset status" and an exception text of "x", the caller reads "asset status task failed:
// x".
Result<Json> run_asset_task(std::string_view label, const std::function<Result<Json>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log::error(kTarget, "an asset command's task failed", {{"task", label}, {"error", e.what()}});
    return std::unexpected(AppError::sync(std::string(label) + " task failed: " + e.what()));
  } catch (...) {
    log::error(kTarget, "an asset command's task failed", {{"task", label}});
    return std::unexpected(AppError::sync(std::string(label) + " task failed: unknown error"));
  }
}

// The body runs before this function returns, so capturing the by-value arguments by reference is
// enough; the same holds for the two commands below.
Result<Json> sync_asset_status(std::string vault_id, AppHandle& app) {
  return run_asset_task("asset status", [&] { return asset_status_body(vault_id, app); });
}

Result<Json> sync_restore_asset(std::string vault_id, std::string asset_id, AppHandle& app) {
  return run_asset_task("asset restore", [&] { return restore_asset_body(vault_id, asset_id, app); });
}

Result<Json> sync_delete_asset_everywhere(std::string vault_id, std::string rel_path, Json scope, AppHandle& app) {
  return run_asset_task("asset delete", [&] { return delete_asset_body(vault_id, rel_path, scope, app); });
}

// Each name list follows the parameter order of its function, so changing a signature means
// changing the list with it.
void register_asset_sync_commands(CommandTable& table) {
  table.add("sync_asset_status", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &sync_asset_status);
  table.add("sync_restore_asset", CommandRun::SpawnedBlocking, {"vaultId", "assetId", "app"}, &sync_restore_asset);
  table.add("sync_delete_asset_everywhere", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "scope", "app"},
            &sync_delete_asset_everywhere);
}

}  // namespace tovel::sync
