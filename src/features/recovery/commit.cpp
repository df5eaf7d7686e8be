/*
 * Saves editor text by way of the recovery slot, and lists or restores slots whose note is gone. A
 * commit writes the slot, attempts the note, and clears the slot only once the note is written, so
 * an unsuccessful attempt leaves the slot in place. Listing scans the vault's slot folder and
 * compares each recorded path with the vault's files. Restoring keeps the same order as a commit:
 * the note is created first and the slot cleared last.
 */
#include "features/recovery/commit.hpp"

#include <algorithm>
#include <system_error>

#include "features/files/notes.hpp"
#include "features/files/save.hpp"
#include "features/recovery/replay.hpp"
#include "features/recovery/slots.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/fs/presence.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::recovery::commit";

// The note is there under exactly this spelling: every component is listed by its folder.
bool present_under_exact_name(const fs::path& root, std::string_view rel_path) {
  // Walks the path one component at a time. For Work/Plan.md it checks Work under the root, then
  // Plan.md inside Work; the second step sets start to 13, past the size of 12, which ends the
  // loop. An empty path has no component to check and counts as present.
  fs::path at = root;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    std::size_t end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view part = rel_path.substr(start, end - start);
    // Advanced before the skip below, so that an empty or dot component still moves the loop
    // forward.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    at /= std::string(part);
    if (!exact_name_present(at)) return false;
  }
  return true;
}

bool note_is_orphaned(const fs::path& root, std::string_view rel_path) {
  return !vault_path_is_present(root, rel_path) || !present_under_exact_name(root, rel_path);
}

}  // namespace

Result<SnapshotOutcome> commit_editor_snapshot(const RecoveryContext& ctx, std::string_view vault_id,
                                               std::string_view rel_path, std::string_view contents,
                                               std::string_view expected_hash, std::string_view revision_kind) {
  const fs::path& data_root = ctx.store->data_root();
  if (auto known = require_known_vault(data_root, *ctx.files.state, vault_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  // Declared outside the locked block because finish_save needs it after the guard is gone.
  fs::path vault_root;
  SnapshotOutcome outcome;
  {
    auto guard = ctx.files.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The text is safe in the slot before the note is touched.
    auto stamp = write_editor_slot(ctx, vault_id, rel_path, contents, expected_hash);
    // A failed slot write does not stop the save. It only changes what a stale or failed outcome
    // reports about where the text is held.
    const Durability durability = stamp ? Durability::Slot : Durability::None;
    auto target = files::resolve_save_target(ctx.files, vault_id, rel_path, expected_hash);
    // This return, like the stale and failed ones below, leaves the slot as it was just written.
    if (!target) return std::unexpected(std::move(target.error()));
    auto written = files::write_and_capture(ctx.files, vault_id, rel_path, *target, contents, revision_kind, std::nullopt,
                                            files::WriteMode::MustExist);
    if (!written) {
      outcome.kind = SnapshotOutcome::Kind::Failed;
      outcome.durability = durability;
      outcome.failure = std::move(written.error());
      return outcome;
    }
    if (const auto* refusal = std::get_if<files::SaveRefusal>(&*written)) {
      outcome.kind = SnapshotOutcome::Kind::Stale;
      outcome.durability = durability;
      outcome.disk_hash = refusal->disk_hash;
      return outcome;
    }
    // Without a stamp the slot write above failed, so there is nothing to match a leftover slot
    // against and it is cleared by path alone.
    const Result<void> cleared = stamp ? clear_replayed_slot(data_root, vault_id, rel_path, *stamp)
                                       : clear_recovery_slot(data_root, vault_id, rel_path);
    // The text is already in the note, so a leftover slot is only logged; returning an error would
    // report a completed save as failed.
    if (!cleared) {
      log::warn(kTarget, "the committed recovery slot could not be cleared",
                {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", cleared.error().message()}});
    }
    outcome.kind = SnapshotOutcome::Kind::Committed;
    outcome.hash = files::hash_hex(std::get<std::uint64_t>(*written));
    vault_root = target->vault_root;
  }
  // Reached only by a committed save, and after the block has released the write lock.
  files::finish_save(ctx.files, vault_id, vault_root, rel_path, contents);
  return outcome;
}

Result<std::vector<OrphanedDraft>> list_orphaned_drafts(const RecoveryContext& ctx, std::string_view vault_id) {
  auto root = find_registered_vault(*ctx.files.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<OrphanedDraft> drafts;
  auto state_dir = vault_state_dir(ctx.store->data_root(), vault_id);
  // No state folder or no readable slot folder means an empty list, not an error.
  if (!state_dir) return drafts;
  std::error_code ec;
  fs::directory_iterator it(*state_dir / std::string(kRecoveryDirName), ec);
  if (ec) return drafts;
  // Stepping through ec avoids an exception; if the scan breaks off, the drafts gathered so far
  // are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto bytes = read_file_if_present(it->path());
    if (!bytes || !*bytes) continue;
    auto record = read_slot_record(**bytes);
    if (!record) continue;
    // The path comes from the record inside the slot, not from the slot's file name.
    if (!note_is_orphaned(*root, record->rel_path)) continue;
    drafts.push_back(OrphanedDraft{record->rel_path, note_title_of(record->rel_path)});
  }
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const OrphanedDraft& a, const OrphanedDraft& b) { return a.rel_path < b.rel_path; });
  return drafts;
}

Result<OrphanedDraft> recover_orphaned_draft(const RecoveryContext& ctx, std::string_view vault_id,
                                             std::string_view rel_path) {
  auto root = files::resolve_writable_vault_root(ctx.files, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path& data_root = ctx.store->data_root();
  auto slot = read_recovery_slot(data_root, vault_id, rel_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) {
    return std::unexpected(AppError::invalid_path("no unsaved draft is held for " + std::string(rel_path)));
  }
  auto abs = files::resolve_note_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  // A note at the top level has the vault root as its parent, so only a nested path may need
  // folders, which can have vanished along with the note.
  if (rel_path.find('/') != std::string_view::npos) {
    std::error_code ec;
    fs::create_directories(abs->parent_path(), ec);
    Result<void> made = ec ? Result<void>(std::unexpected(AppError::io(io_error_with_context(
                                 IoError::from_error_code(ec), abs->parent_path()))))
                           : Result<void>();
    // Successes are reported as well as failures, so the exhaustion state hears about both.
    ctx.files.exhaustion->note_store_result(made, vault_id);
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto created = files::create_note_file(ctx.files, vault_id, *root, rel_path, (*slot)->contents);
  if (!created) return std::unexpected(std::move(created.error()));
  // Unlike in a commit, a failed clear is returned to the caller. The note already exists on disk
  // by then.
  if (auto cleared = clear_replayed_slot(data_root, vault_id, rel_path, (*slot)->stamp); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return OrphanedDraft{std::move(created->rel_path), std::move(created->title)};
}

}  // namespace tovel::recovery
