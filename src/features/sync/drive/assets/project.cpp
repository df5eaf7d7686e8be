/*
 * Puts fetched bytes at their vault path and moves the files of deleted assets to the trash. A
 * projection is first hashed against the register, then goes one of two ways:
 * project_fetched_asset writes it at once, while stage_fetched_asset puts it into a batch for
 * place_staged_asset to place later. Both end in project_under_lock, which checks owner, delete
 * intents and occupant at the last moment, because database and folder may have changed while the
 * bytes were on their way. project_asset_tombstone trashes a file only when its hash matches the
 * witness.
 */
#include "features/sync/drive/assets/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "components/sync_protocol/sha256.hpp"
#include "features/files/trash.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/conflict_copy.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::project";

Hash hash_text(std::string_view bytes) { return sync_protocol::Sha256().update(bytes).finish(); }

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing name. The return after it serves values outside the enumerators.
std::string_view tombstone_outcome_name(TombstoneOutcome outcome) {
  switch (outcome) {
    case TombstoneOutcome::Done: return "Done";
    case TombstoneOutcome::AlreadyGone: return "AlreadyGone";
    case TombstoneOutcome::DeclinedReused: return "DeclinedReused";
    case TombstoneOutcome::DeclinedEdited: return "DeclinedEdited";
    case TombstoneOutcome::DeclinedReferenced: return "DeclinedReferenced";
  }
  return "Unknown";
}

namespace {

// The projection's checks under the file write lock, then `write` when the bytes go to the path.
Result<AssetProjectOutcome> project_under_lock(FileWriteLock& write_lock, SyncDb& db, std::string_view vault,
                                               const AssetProjection& request, const std::filesystem::path& target,
                                               const Clock& clock, const std::function<Result<void>()>& write) {
  using Kind = AssetProjectOutcome::Kind;
  // Held until this function returns, so no other holder of the lock can act between the checks,
  // the conflict copy and the write.
  auto guard = write_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto owner = live_asset_at_path(db, vault, request.path);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // A path without a live row counts as moved too: the asset may have been renamed or deleted
  // since the fetch was planned.
  if (!*owner || (*owner)->asset != request.asset) return AssetProjectOutcome{Kind::IdentityMoved};
  auto intents = asset_intents(db, vault);
  if (!intents) return std::unexpected(std::move(intents.error()));
  // A recorded delete wins over the fetched bytes; writing them would bring back a file that is
  // meant to go.
  if (std::any_of(intents->begin(), intents->end(), [&](const AssetIntent& i) { return i.asset == request.asset; })) {
    return AssetProjectOutcome{Kind::DeleteRecorded};
  }

  auto present = read_file_if_present(target);
  if (!present) return std::unexpected(std::move(present.error()));
  // Written stands both for an empty path and for an occupant that was kept as a conflict copy; a
  // matching witness alone turns it into Replaced.
  AssetProjectOutcome outcome{Kind::Written};
  if (!*present) {
    // The predecessor this device kept is gone: the user deleted it while the fetch ran.
    if (request.witness) return AssetProjectOutcome{Kind::DeleteRecorded};
  } else {
    const Hash there = hash_text(**present);
    // Tested before the witness, so a file that already holds the fetched bytes is neither
    // rewritten nor copied aside.
    if (there == request.expected_hash) return AssetProjectOutcome{Kind::AlreadyCurrent};
    // Say the witness is hash A and the fetch brings hash B. A file still at A is the known
    // predecessor and is replaced without a copy; a file at C was changed meanwhile and is
    // preserved first.
    if (request.witness && there == *request.witness) {
      outcome.kind = Kind::Replaced;
    } else {
      // Has to come before the write, and a failure ends the call, since the write would otherwise
      // replace bytes that exist nowhere else under the vault's care.
      auto preserved = preserve_asset_conflict_copy(db, vault, request.root, request.path, {}, clock);
      if (!preserved) return std::unexpected(std::move(preserved.error()));
      const std::string asset_text = asset_id_debug(request.asset);
      log::info(kTarget, "an occupant at the fetched asset's path was preserved as a conflict copy",
                {{"local_id", vault}, {"asset", asset_text}, {"path", request.path}, {"preserved", *preserved}});
      outcome.preserved = std::move(*preserved);
    }
  }
  // Reached with the path empty or its occupant dealt with. A failed write returns its error even
  // when a conflict copy has already been made.
  if (auto r = write(); !r) return std::unexpected(std::move(r.error()));
  return outcome;
}

// Shared by the direct and the staged way. The hash is compared before the path is resolved, so
// bytes that disagree with the register never get as far as a file name.
Result<std::filesystem::path> checked_target(const AssetProjection& request) {
  if (hash_text(request.plaintext) != request.expected_hash) {
    return std::unexpected(AppError::sync(fmt::format("asset {} opened to bytes its own register entry does not describe",
                                                      asset_id_debug(request.asset))));
  }
  return resolve_vault_path(request.root, request.path);
}

}  // namespace

Result<AssetProjectOutcome> project_fetched_asset(FileWriteLock& write_lock, ExhaustionState& exhaustion, SyncDb& db,
                                                  std::string_view vault, const AssetProjection& request,
                                                  const Clock& clock) {
  auto target = checked_target(request);
  if (!target) return std::unexpected(std::move(target.error()));
  return project_under_lock(write_lock, db, vault, request, *target, clock, [&]() -> Result<void> {
    auto written = write_file_atomically(*target, request.plaintext, false);
    // Noted on success as well as on failure, and then handed on unchanged.
    exhaustion.note_store_result(written, vault);
    return written;
  });
}

Result<StagedAsset> stage_fetched_asset(AtomicWriteBatch& batch, ExhaustionState& exhaustion, std::string_view vault,
                                        const AssetProjection& request) {
  auto target = checked_target(request);
  if (!target) return std::unexpected(std::move(target.error()));
  auto staged = batch.stage(*target, request.plaintext);
  if (!staged) {
    // stage answers with an entry rather than void, so its error is copied into a Result<void> for
    // the note and moved out only afterwards. A successful stage is not noted here; the placing
    // is.
    const Result<void> failed = std::unexpected(staged.error());
    exhaustion.note_store_result(failed, vault);
    return std::unexpected(std::move(staged.error()));
  }
  return StagedAsset{std::move(*target), *staged};
}

Result<AssetProjectOutcome> place_staged_asset(FileWriteLock& write_lock, ExhaustionState& exhaustion, SyncDb& db,
                                               std::string_view vault, const AssetProjection& request,
                                               AtomicWriteBatch& batch, const StagedAsset& staged, const Clock& clock) {
  // The content hash was settled at staging, so only the checks that depend on the current
  // database and folder run now.
  auto outcome = project_under_lock(write_lock, db, vault, request, staged.target, clock, [&]() -> Result<void> {
    auto placed = batch.place(staged.entry);
    exhaustion.note_store_result(placed, vault);
    return placed;
  });
  // Whatever was decided, a file not placed is not left behind.
  batch.discard(staged.entry);
  return outcome;
}

// The questions go from owner to file to bytes, and the first one that fails decides the outcome.
// The file is moved only at the end, so a declined tombstone leaves it where it is.
Result<TombstoneOutcome> project_asset_tombstone(ExhaustionState& exhaustion, SyncDb& db, std::string_view vault,
                                                 const std::filesystem::path& root, const AssetId& asset,
                                                 std::string_view rel_path, const std::optional<Hash>& witness,
                                                 const TrashFile& trash) {
  auto target = resolve_vault_path(root, rel_path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto owner = live_asset_at_path(db, vault, rel_path);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const std::string asset_text = asset_id_debug(asset);
  // A path with no live owner passes, since the tombstone may have ended the asset's own claim to
  // it.
  if (*owner && (*owner)->asset != asset) {
    const std::string occupant = asset_id_debug((*owner)->asset);
    log::info(kTarget, "tombstone declined: the path was reused by another asset",
              {{"local_id", vault}, {"asset", asset_text}, {"occupant", occupant}, {"path", rel_path}});
    return TombstoneOutcome::DeclinedReused;
  }
  auto present = read_file_if_present(*target);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    log::debug(kTarget, "tombstone declined: no file at the path (already gone)",
               {{"local_id", vault}, {"asset", asset_text}, {"path", rel_path}});
    return TombstoneOutcome::AlreadyGone;
  }
  if (witness) {
    // Hashes the file as it is now rather than trusting a stored hash, so an edit the last scan
    // has not seen still keeps the file in place.
    if (hash_text(**present) != *witness) {
      log::info(kTarget, "tombstone declined: the file was edited since the tombstone was written",
                {{"local_id", vault}, {"asset", asset_text}, {"path", rel_path}});
      return TombstoneOutcome::DeclinedEdited;
    }
    auto trashed = trash ? trash(*target) : files::move_to_trash(*target);
    exhaustion.note_store_result(trashed, vault);
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    return TombstoneOutcome::Done;
  }
  // Without a witness nothing is trashed and only the reason differs. An owner at this point is
  // the asset itself, so reused is true when the path has no live row or its row has no local
  // half, and false when the row does record a local file.
  const bool reused = !*owner || !(*owner)->local;
  log::info(kTarget,
            "tombstone declined: this device never witnessed the bytes at the path, so it cannot say they are the ones "
            "the delete described",
            {{"local_id", vault}, {"asset", asset_text}, {"path", rel_path}, {"reused", reused}});
  return reused ? TombstoneOutcome::DeclinedReused : TombstoneOutcome::DeclinedEdited;
}

}  // namespace tovel::sync
