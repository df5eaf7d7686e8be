/*
 * Carries unsaved editor text between a note and its recovery slot. A write checks vault, path and
 * baseline, then stores the slot under the shared write lock. A read loads the note, compares it
 * with the slot and yields the slot only when it holds something to recover. A replay starts with
 * that same read, saves the text into the note and clears the slot last, so a refused save leaves
 * the text in place. Clears that follow a read pass on the stamp of the bytes that were read.
 */
#include "features/recovery/replay.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "features/files/save.hpp"
#include "features/recovery/follow.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/quarantine.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tovel::features::recovery::replay";
// Messages about setting a slot aside go out under the target that slots.cpp logs with, although
// the code is here.
constexpr std::string_view kSlotsTarget = "tovel::features::recovery::slots";
// Attempts 0 (no suffix) to 63 within one millisecond.
constexpr unsigned kSetAsideAttempts = 64;

// What the inspection compares a slot with.
struct NoteNow {
  // Empty for a missing note as well as for an empty one, so a slot with empty text counts as
  // equal to a missing note and is cleared.
  std::string bytes;
  std::optional<std::string> identity;
};

// Steps shared by read and replay: the registered vault, the guarded path, the
// note's bytes (a missing note is empty) and its page identity stamp.
Result<NoteNow> note_now(const RecoveryContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  // Reading needs the vault's root folder, so the id must be registered; writing and clearing
  // touch only the state folder and make do with require_known_vault.
  auto root = find_registered_vault(*ctx.files.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto bytes = read_file_if_present(*abs);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return NoteNow{bytes->value_or(std::string()), read_page_identity_stamp(ctx.history, vault_id, rel_path)};
}

void log_not_set_aside(std::string_view vault_id, std::string_view rel_path, const AppError& error) {
  log::warn(kSlotsTarget, "the unreadable recovery slot could not be set aside",
            {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", error.message()}});
}

}  // namespace

// Has to come before a slot write: write_editor_slot does not ask, and open_recovery_dir creates
// missing parents, so a write for a mistyped id would create a state folder and make that id count
// as known from then on.
Result<void> require_known_vault(const fs::path& data_root, AppState& state, std::string_view vault_id) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return ensure_known_vault_state_dir(state, *dir, vault_id);
}

namespace {

// The baseline as a slot keeps it: a content hash in its one canonical form, however many leading
// zeros it came with; anything else (a commit keeps its text even then) cut short.
std::string stored_baseline(std::string_view given) {
  // write_recovery has refused a malformed baseline before this point, so the cutting below
  // concerns direct callers of write_editor_slot: 64 bytes are kept whole, 65 become the first 64
  // and the mark.
  if (auto hash = files::parse_expected_hash(given, ""); hash) return files::hash_hex(*hash);
  constexpr std::size_t kKeptOfMalformed = 64;
  if (given.size() <= kKeptOfMalformed) return std::string(given);
  // Still no content hash: the mark is not a hexadecimal digit.
  return std::string(given.substr(0, kKeptOfMalformed)) + "\u2026";
}

}  // namespace

// Takes no lock itself. write_recovery holds the write lock around it, and the second read in
// inspect_recovery_slot counts on writers doing so.
Result<std::uint64_t> write_editor_slot(const RecoveryContext& ctx, std::string_view vault_id,
                                        std::string_view rel_path, std::string_view contents,
                                        std::string_view baseline_hash) {
  if (auto path = check_vault_relative_path(rel_path); !path) return std::unexpected(std::move(path.error()));
  // Taken at write time, so that a later inspection can tell when another document has come to
  // this path.
  const auto identity = read_page_identity_stamp(ctx.history, vault_id, rel_path);
  auto written = write_recovery_slot(ctx.store->data_root(), vault_id, rel_path, contents,
                                     stored_baseline(baseline_hash), identity);
  ctx.files.exhaustion->note_store_result(written);
  return written;
}

// Every way out that leaves the slot where it was returns read_error unchanged, so the caller
// reports the original failure and not the failed move.
AppError set_aside_unreadable_slot(const fs::path& data_root, std::string_view vault_id, std::string_view rel_path,
                                   AppError read_error, const Clock& clock) {
  auto slot_path = recovery_slot_path(data_root, vault_id, rel_path);
  auto state_dir = vault_state_dir(data_root, vault_id);
  if (!slot_path || !state_dir) return read_error;
  const fs::path aside_dir = *state_dir / std::string(kSetAsideDirName);
  std::error_code ec;
  // Created here first because open_recovery_dir returns nothing: a folder that cannot be made has
  // to be noticed before the rename.
  fs::create_directories(aside_dir, ec);
  if (ec) {
    log_not_set_aside(vault_id, rel_path, AppError::io(io_error_with_context(IoError::from_error_code(ec), aside_dir)));
    return read_error;
  }
  open_recovery_dir(aside_dir);
  // The time is read once, so the attempts share one stem: a slot file S at 1700 ms becomes
  // S.1700, or S.1700-1 if that name is taken.
  const std::string stem = slot_path->filename().native() + "." + std::to_string(unix_now_ms(clock));
  for (unsigned attempt = 0; attempt < kSetAsideAttempts; ++attempt) {
    const fs::path destination = aside_dir / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
    if (rename_no_replace(slot_path->c_str(), destination.c_str()) == 0) {
      const std::string read_text = read_error.message();
      log::warn(kSlotsTarget, "the recovery slot could not be read; it was set aside rather than overwritten",
                {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", read_text}, {"set_aside", path_hash_key(destination)}});
      return AppError::recovery_slot_set_aside(read_text);
    }
    // Saved at once, since later calls may change errno. Only a taken name leads to another
    // attempt; any other error ends the loop.
    const int err = errno;
    if (err == EEXIST) continue;
    log_not_set_aside(vault_id, rel_path, AppError::io_errno(err));
    return read_error;
  }
  log::warn(kSlotsTarget, "the unreadable recovery slot could not be set aside: no free name in this millisecond",
            {{"vault_id", vault_id}, {"rel_path", rel_path}});
  return read_error;
}

Result<std::optional<RecoverySlot>> inspect_recovery_slot(const RecoveryContext& ctx, std::string_view vault_id,
                                                          std::string_view rel_path, std::string_view note_bytes,
                                                          const std::optional<std::string>& note_identity) {
  using Out = std::optional<RecoverySlot>;
  const fs::path& data_root = ctx.store->data_root();
  auto slot = read_recovery_slot(data_root, vault_id, rel_path);
  // Only a failed read lands here. A file that does not parse comes back as no slot and stays
  // where it is.
  if (!slot) {
    // A writer may have been caught halfway; a second read under the lock tells.
    auto guard = ctx.files.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto again = read_recovery_slot(data_root, vault_id, rel_path);
    if (!again) {
      // The guard lives to the end of this block, so a writer that takes the lock cannot put a new
      // slot in place between the failed read and the rename, which would then move fresh text
      // aside.
      return std::unexpected(set_aside_unreadable_slot(data_root, vault_id, rel_path, std::move(again.error()), *ctx.clock));
    }
    log::info(kTarget, "the recovery slot read failed and then succeeded under the write lock; nothing was set aside",
              {{"rel_path", rel_path}, {"error", slot.error().message()}});
    slot = std::move(again);
  }
  if (!*slot) {
    log::debug(kTarget, "no recovery slot to replay", {{"rel_path", rel_path}});
    return Out();
  }
  const RecoverySlot& found = **slot;
  // Comes before the text comparison, so another document's slot stays on disk even when its text
  // equals the note. When either side has no stamp, the slot counts as this document's.
  if (note_identity && found.page_identity && *note_identity != *found.page_identity) {
    log::info(kTarget, "recovery slot belongs to a different document than the one at this path; not replayed",
              {{"rel_path", rel_path}});
    return Out();
  }
  if (fnv1a64(found.contents) != fnv1a64(note_bytes)) return std::move(*slot);
  log::info(kTarget, "recovery slot already matches disk; cleared", {{"rel_path", rel_path}});
  // A failed clear is an error here, where nothing else has been done; replay_recovery only logs
  // it.
  if (auto cleared = clear_replayed_slot(data_root, vault_id, rel_path, found.stamp); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return Out();
}

Result<void> write_recovery(const RecoveryContext& ctx, std::string_view vault_id, std::string_view rel_path,
                            std::string_view contents, std::string_view baseline_hash) {
  if (auto known = require_known_vault(ctx.store->data_root(), *ctx.files.state, vault_id); !known) return known;
  // Both are stored in the slot: the path must be one a note could have, the baseline a content hash.
  if (auto path = check_vault_relative_path(rel_path); !path) return path;
  // Only the verdict is used; the text goes on as given and stored_baseline parses it again.
  if (auto baseline = files::parse_expected_hash(baseline_hash, rel_path); !baseline) {
    return std::unexpected(std::move(baseline.error()));
  }
  auto guard = ctx.files.write_lock->lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto written = write_editor_slot(ctx, vault_id, rel_path, contents, baseline_hash);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Result<std::optional<RecoverySlot>> read_recovery(const RecoveryContext& ctx, std::string_view vault_id,
                                                  std::string_view rel_path) {
  auto note = note_now(ctx, vault_id, rel_path);
  if (!note) return std::unexpected(std::move(note.error()));
  return inspect_recovery_slot(ctx, vault_id, rel_path, note->bytes, note->identity);
}

Result<std::optional<std::string>> replay_recovery(const RecoveryContext& ctx, std::string_view vault_id,
                                                   std::string_view rel_path) {
  using Out = std::optional<std::string>;
  // The inspection behind this call has already cleared a slot equal to the note, so a slot that
  // comes back holds other text.
  auto slot = read_recovery(ctx, vault_id, rel_path);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return Out();
  const RecoverySlot& found = **slot;
  // The note's bytes must still be those the slot's text was based on (a missing note is empty).
  auto hash = files::save_document_locked(ctx.files, vault_id, rel_path, found.contents, found.baseline_hash,
                                          "recovery", files::RevisionSource{files::RevisionSource::Kind::Recovery},
                                          files::WriteMode::Unchecked);
  // The slot has not been cleared yet, so its text can still be read after a refused save.
  if (!hash) return std::unexpected(std::move(hash.error()));
  // The note is saved by now, so a failed clear does not turn the result into an error. A slot
  // left behind is cleared by the next inspection if the note still holds its text.
  if (auto cleared = clear_replayed_slot(ctx.store->data_root(), vault_id, rel_path, found.stamp); !cleared) {
    log::warn(kTarget, "the replayed recovery slot could not be cleared",
              {{"vault_id", vault_id}, {"rel_path", rel_path}, {"error", cleared.error().message()}});
  }
  return Out(std::move(*hash));
}

Result<void> clear_recovery(const RecoveryContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  if (auto known = require_known_vault(ctx.store->data_root(), *ctx.files.state, vault_id); !known) return known;
  // Deletes whatever the slot holds, with no stamp to compare. Only the hash of rel_path reaches
  // the file name, so it is passed on without the path check made for a write.
  return clear_recovery_slot(ctx.store->data_root(), vault_id, rel_path);
}

}  // namespace tovel::recovery
