/*
 * Applies a page of asset register records from the relay to the local rows and files.
 * apply_asset_registers first opens and checks the records without touching anything, then
 * Apply::record compares each revision with the row already held and hands it to same_revision or
 * news, or passes it as superseded. Rows gather in one batch, which is flushed before files are
 * settled, moved or trashed and again at the end; the cursor moves last. File work goes through
 * settle_local_asset_bytes and move_asset_file, which set local bytes the register does not
 * account for aside as conflict copies instead of overwriting them.
 */
#include "features/sync/drive/assets/apply.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/conflict_copy.hpp"
#include "features/sync/drive/assets/row_predicates.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "features/sync/drive/assets/store_batch.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

namespace fs = std::filesystem;
using sync_protocol::AssetEntry;

constexpr std::string_view kTarget = "tovel::sync::drive::assets::apply";

Hash hash_text(std::string_view bytes) { return sync_protocol::Sha256().update(bytes).finish(); }

// Keeps the error kind taken from errno and puts the failed action in front of its message.
AppError io_error(int err, std::string_view what) {
  IoError io = IoError::from_errno(err);
  io.message = std::string(what) + ": " + io.message;
  return AppError::io(std::move(io));
}

// Counter first, then actor, both unsigned.
int compare_revisions(const AssetRevision& a, const AssetRevision& b) {
  // Revision (5, actor 9) sorts below (6, actor 1), and (6, actor 1) below (6, actor 2). The actor
  // only breaks ties, so devices that see the same two revisions pick the same winner.
  if (a.counter != b.counter) return a.counter < b.counter ? -1 : 1;
  if (a.actor != b.actor) return a.actor < b.actor ? -1 : 1;
  return 0;
}

std::string_view path_reason(AssetPathVerdict verdict) {
  switch (verdict) {
    case AssetPathVerdict::NotAssetExtension: return "not an asset extension the asset plane carries";
    case AssetPathVerdict::HiddenSegment: return "a hidden path segment";
    case AssetPathVerdict::ScratchName: return "a Tovel staging name";
    case AssetPathVerdict::NotVaultRelative:
    case AssetPathVerdict::Asset: break;
  }
  // Shared by the two verdicts without wording of their own. Asset does not get here from
  // open_and_check, which asks for a reason only after a refusal.
  return "not a vault-relative path";
}

// The record pointer points into the page's own list, so the page must outlive this value. The
// entry is owned, being decoded from the opened plaintext.
struct Checked {
  const batch::AssetRecord* record = nullptr;
  AssetEntry entry;
};

Result<AssetEntry> open_and_check(const AssetApplyScope& scope, const batch::AssetRecord& record) {
  const std::string id = asset_id_debug(record.asset);
  // The sync id, asset id and revision go into the opening as associated data, so a ciphertext
  // sealed under other values does not open. A record moved to another asset or given a new
  // revision is refused here.
  auto plain = sync_protocol::open_asset(scope.asset_key, record.nonce, sync_protocol::AssetAadKind::Register,
                                         scope.sync_id, record.asset, record.revision.counter, record.revision.actor,
                                         record.ciphertext);
  if (!plain) return std::unexpected(AppError::sync(fmt::format("register entry for {} did not open", id)));
  auto entry = sync_protocol::decode_asset_entry(*plain);
  if (!entry) {
    return std::unexpected(
        AppError::sync(fmt::format("register entry for {} does not frame: {}", id, entry.error().message())));
  }
  AssetPathVerdict verdict = classify_asset_path(entry->path);
  // The fit test runs only for a path already classed as an asset, and a misfit is folded into
  // NotVaultRelative, so a more exact reason such as a hidden segment is not overwritten.
  if (verdict == AssetPathVerdict::Asset && !sync_protocol::asset_path_fits(entry->path, entry->size)) {
    verdict = AssetPathVerdict::NotVaultRelative;
  }
  if (verdict != AssetPathVerdict::Asset) {
    return std::unexpected(AppError::sync(fmt::format(
        "register entry for {} names a path the asset plane may not carry ({})", id, path_reason(verdict))));
  }
  return std::move(*entry);
}

// The file's size, time and hash as this device now holds it.
Result<LocalHalf> hashed_local_half(const fs::path& file, std::string_view bytes) {
  // Only the modification time comes from the disk; size and hash come from the bytes passed in.
  // The caller should hold the write lock from reading those bytes until here, so that all three
  // describe the same file.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    return std::unexpected(io_error(errno, fmt::format("could not read the metadata of \"{}\"", file.string())));
  }
  return LocalHalf{bytes.size(), mtime_ms_of(st), hash_text(bytes)};
}

bool same_kept(const std::optional<KeptSlot>& a, const std::optional<KeptSlot>& b) { return a == b; }

// Carries one page's worth of work. It keeps references to the scope and the output paths and a
// view of the reserved names, so all three must outlive it and the reserved list must not change
// while it exists.
class Apply {
 public:
  Apply(const AssetApplyScope& scope, AssetApplyPaths& paths, std::span<const std::string> reserved)
      : scope_(scope), paths_(paths), reserved_(reserved) {}

  Result<void> record(const Checked& checked);
  // Counts rows handed to the batch, flushed or not. Superseded and dropped records do not count.
  std::size_t applied() const { return applied_; }
  // Writes the rows held so far in one transaction.
  Result<void> write_held() { return held_.flush(); }

 private:
  Result<void> same_revision(AssetRow row, const Checked& checked);
  Result<void> news(std::optional<AssetRow> existing, const Checked& checked);
  Result<void> store(const AssetRow& row) {
    // The count goes up only after the batch has taken the row, so a refused row is not reported
    // as applied.
    auto stored = held_.put_row(row);
    if (!stored) return stored;
    ++applied_;
    return {};
  }
  // Before the store is read by path or a file is touched, the held rows are written, so that what
  // is read is what this page decided and a file never moves ahead of the rows already decided.
  Result<void> before_files() { return held_.flush(); }
  // The same, when something is at the path (the settling of nothing touches nothing).
  Result<void> before_settling(std::string_view rel_path) {
    auto target = resolve_vault_path(scope_.root, rel_path);
    if (!target) return std::unexpected(std::move(target.error()));
    struct stat st {};
    // Only ENOENT skips the flush. Any other lstat failure flushes as well and leaves the settling
    // step to meet the problem. A dangling link counts as something being there, since lstat does
    // not follow it.
    if (::lstat(target->c_str(), &st) != 0 && errno == ENOENT) return {};
    return before_files();
  }
  void superseded(const Checked& checked, const AssetRevision& held) const {
    const std::string id = asset_id_debug(checked.record->asset);
    const std::string rev = revision_text(checked.record->revision);
    const std::string held_text = revision_text(held);
    log::debug(kTarget, "register record superseded by the revision already held",
               {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"held", held_text}});
  }

  const AssetApplyScope& scope_;
  AssetApplyPaths& paths_;
  std::span<const std::string> reserved_;
  std::size_t applied_ = 0;
  // The page's rows and session drops, written together: one transaction per page, not per record.
  AssetStoreBatch held_{scope_.db, scope_.vault, AssetStoreBatch::kOnFlush};
};

Result<void> Apply::record(const Checked& checked) {
  // The batch is asked before the database because a page may name one asset twice. With revisions
  // 4 and 5 on the same page, the row for 4 may still be unwritten when 5 arrives, and the
  // database would answer with an older state.
  auto row = held_.row(checked.record->asset) ? Result<std::optional<AssetRow>>(*held_.row(checked.record->asset))
                                              : read_sync_asset_row(scope_.db, scope_.vault, checked.record->asset);
  if (!row) return std::unexpected(std::move(row.error()));
  // A row without a register half has no revision to compare, so its first record goes straight to
  // news, as does an asset with no row.
  if (*row && (*row)->register_half) {
    const AssetRevision held = (*row)->register_half->revision;
    const int order = compare_revisions(held, checked.record->revision);
    // A held revision of (6, 1) beats an arriving (5, 9), so the record is passed without a write.
    // This also makes it harmless to receive an old page again.
    if (order > 0) {
      superseded(checked, held);
      return {};
    }
    if (order == 0) return same_revision(std::move(**row), checked);
  }
  return news(std::move(*row), checked);
}

Result<void> Apply::same_revision(AssetRow row, const Checked& checked) {
  // Needs a row with a register half, which record has just checked. At an equal revision the
  // entry must match, and only the blob reference or the kept slot may bring something new.
  const RegisterHalf& reg = *row.register_half;
  const AssetEntry& entry = checked.entry;
  const batch::AssetRecord& record = *checked.record;
  std::string_view field;
  if (reg.reg_path != entry.path) {
    field = "path";
  } else if (reg.reg_hash != entry.hash) {
    field = "content_hash";
  } else if (reg.reg_size != entry.size) {
    field = "size";
  } else if (reg.tombstone != entry.tombstone) {
    field = "tombstone";
  }
  const std::string id = asset_id_debug(record.asset);
  const std::string rev = revision_text(record.revision);
  // One revision must stand for one entry. If path, hash, size or tombstone differs, the held
  // entry wins, the first difference is logged, and success is returned so that the rest of the
  // page still applies.
  if (!field.empty()) {
    log::warn(kTarget,
              "register record dropped: a different entry at a revision this device already holds — an equivocating "
              "relay, or a device whose `account.db` went back in time",
              {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"field", field}});
    return {};
  }
  if (record.blob) {
    if (reg.blob == record.blob) {
      superseded(checked, reg.revision);
      return {};
    }
    bool witnessed = false;
    // The recorded hash is a cheap first test. Only when it matches is the file read and hashed
    // again, because it may have changed since the row was written.
    if (row.local && row.local->hash && *row.local->hash == reg.reg_hash) {
      witnessed = witness_asset_reference(scope_.vault, scope_.write_lock, scope_.root, row.path, reg.reg_hash);
    }
    row.register_half->blob = record.blob;
    // A blob reference takes the place of the kept slot, so the two do not stand side by side
    // after this update.
    row.register_half->kept.reset();
    // Only bytes seen on disk mark this revision as materialised. Without that, just the new
    // reference is stored and the row's other state stays as it was.
    if (witnessed) {
      row.materialised = record.revision;
      row.held_hash.reset();
    }
    if (auto stored = store(row); !stored) return stored;
    if (!witnessed) return {};
    auto session = held_.session(record.asset);
    if (!session) return std::unexpected(std::move(session.error()));
    // Drops a session only if it belongs to this very revision; one for another revision is left
    // alone. The drop waits in the batch with the row, so both are written together.
    if (*session && (*session)->revision == record.revision) return held_.drop_session(record.asset);
    return {};
  }
  // Without a blob in the record only the kept slot can change. A blob reference already stored is
  // left in place, not cleared by its absence here.
  if (same_kept(reg.kept, record.kept)) {
    superseded(checked, reg.revision);
    return {};
  }
  row.register_half->kept = record.kept;
  return store(row);
}

Result<void> Apply::news(std::optional<AssetRow> existing, const Checked& checked) {
  const AssetEntry& entry = checked.entry;
  const batch::AssetRecord& record = *checked.record;
  const std::string id = asset_id_debug(record.asset);
  const std::string rev = revision_text(record.revision);
  AssetRow row;
  if (existing) {
    row = std::move(*existing);
  } else {
    // A new row starts at the entry's own path with no local half. A live entry therefore takes
    // the same-path branch, finds nothing to settle and only records the register state.
    row.asset = record.asset;
    row.path = entry.path;
  }
  // The old register half and the publish state are taken before the row is changed, since later
  // steps clear the local fields and finally replace the register half.
  const std::optional<RegisterHalf> old = row.register_half;
  const bool unpublished = owes_publish(row);
  std::optional<Hash> second_acceptable;
  // Covers a device that is one fetch behind. Say the disk holds A, the register had moved on to
  // B, and C arrives naming B as its second hash: A is neither C nor B, but it is the held version
  // under B, so it is accepted as a predecessor instead of being treated as a conflict.
  if (old && holding(row) && entry.second_hash && *entry.second_hash == old->reg_hash) {
    second_acceptable = row.held_hash;
  }
  std::optional<std::string> kept_path;
  std::optional<std::string> revived_path;
  // A live entry above a delete made by this same device brings the asset back. Clearing the
  // materialised revision keeps the earlier state from passing for the new one, and the path is
  // reported to the caller at the end.
  if (old && old->tombstone && old->revision.actor == scope_.device_actor && !entry.tombstone) {
    revived_path = entry.path;
    row.materialised.reset();
  }

  if (entry.tombstone) {
    // Local bytes that still have to be published survive a tombstone unless they are exactly the
    // content it deletes. The dereference relies on owes_publish being true only for a row with a
    // local hash.
    if (unpublished && *row.local->hash != entry.hash) {
      log::info(kTarget,
                "an asset tombstone arrived over unpublished local bytes; the file is kept and the live entry is "
                "written above the tombstone",
                {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"path", row.path}});
      kept_path = row.path;
    } else {
      log::info(kTarget, "applying an asset tombstone; trashing the local file",
                {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"path", row.path}});
      if (auto r = before_files(); !r) return std::unexpected(std::move(r.error()));
      // The lambda limits how long the write lock is held: it is taken after the flush and
      // released as soon as the file has been dealt with.
      Result<TombstoneOutcome> outcome = [&]() -> Result<TombstoneOutcome> {
        auto guard = scope_.write_lock.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The witness is the content the delete describes: only those bytes may go to the trash.
        return project_asset_tombstone(scope_.exhaustion, scope_.db, scope_.vault, scope_.root, record.asset,
                                       row.path, entry.hash, scope_.trash);
      }();
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // A declined trash keeps the file, so the row keeps its local half too and the path is
      // reported. On any other outcome the local fields are cleared, because the row must not
      // claim bytes that are no longer there.
      if (*outcome == TombstoneOutcome::DeclinedEdited) {
        const bool resurrects = row.local && row.local->hash;
        log::info(kTarget, "the tombstone's trash was declined on bytes it could not name; the file is kept",
                  {{"local_id", scope_.vault},
                   {"asset", id},
                   {"revision", rev},
                   {"path", row.path},
                   {"resurrects", resurrects}});
        kept_path = row.path;
      } else {
        row.local.reset();
        row.materialised.reset();
        row.held_hash.reset();
        row.cause.reset();
      }
    }
  } else if (row.path == entry.path) {
    // Only recorded bytes that differ from the entry need settling. The settle step hashes the
    // file itself, so the outcome rests on the disk and not on the recorded hash.
    if (row.local && row.local->hash && *row.local->hash != entry.hash) {
      if (auto r = before_settling(row.path); !r) return std::unexpected(std::move(r.error()));
      auto settled = settle_local_asset_bytes(scope_, row.path, entry.hash, entry.second_hash, second_acceptable,
                                              std::nullopt, reserved_);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (settled->kind == SettleOutcome::Kind::Preserved) {
        log::warn(kTarget,
                  "local asset bytes lost a genuine race — the arriving entry's parent is not what this device holds; "
                  "preserving them as a conflict copy",
                  {{"local_id", scope_.vault},
                   {"asset", id},
                   {"revision", rev},
                   {"path", row.path},
                   {"preserved", *settled->preserved}});
      } else {
        log::debug(kTarget, "a sequential asset edit arrived on top of the bytes this device holds",
                   {{"local_id", scope_.vault},
                    {"asset", id},
                    {"revision", rev},
                    {"path", row.path},
                    {"outcome", settle_outcome_name(settled->kind)}});
      }
      switch (settled->kind) {
        // Nothing was on disk, so the row stops claiming bytes. The materialised revision is left
        // as it was.
        case SettleOutcome::Kind::Empty:
          row.local.reset();
          row.held_hash.reset();
          break;
        // The file already holds the arriving content although the row recorded something else, so
        // the revision counts as materialised without a fetch.
        case SettleOutcome::Kind::Witnessed:
          row.local = settled->local;
          row.materialised = record.revision;
          row.held_hash.reset();
          break;
        // The older version stays readable at its path. Recording its hash as held is what lets
        // the next arriving entry accept it through second_acceptable.
        case SettleOutcome::Kind::Predecessor:
          row.local = settled->local;
          row.held_hash = settled->local->hash;
          break;
        // The bytes now live in the conflict copy, so this asset's row starts over with nothing
        // local.
        case SettleOutcome::Kind::Preserved:
          row.local.reset();
          row.materialised.reset();
          row.held_hash.reset();
          break;
      }
    } else if (row.local && row.local->hash && row.held_hash && *row.held_hash == *row.local->hash) {
      // Reached when the content comes back to what is held: the disk has A, the register went to
      // B, and the new entry names A again. If the file still hashes to A, the held version
      // becomes the materialised one.
      if (witness_asset_reference(scope_.vault, scope_.write_lock, scope_.root, row.path, entry.hash)) {
        row.materialised = record.revision;
        row.held_hash.reset();
      }
    }
    row.cause.reset();
  } else {
    bool moved = false;
    // The recorded bytes are already the arriving ones, so the change is a plain rename.
    // move_asset_file takes no lock itself, hence the guard here, which is released before the
    // settling below takes its own.
    if (row.local && row.local->hash && *row.local->hash == entry.hash) {
      auto guard = scope_.write_lock.lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      auto from = resolve_vault_path(scope_.root, row.path);
      if (!from) return std::unexpected(std::move(from.error()));
      auto present = read_file_if_present(*from);
      if (!present) return std::unexpected(std::move(present.error()));
      // If the old file is gone, moved stays false and the settling below handles it.
      if (*present) {
        if (auto r = before_files(); !r) return r;
        if (auto r = move_asset_file(scope_, row.path, entry.path, reserved_); !r) return r;
        moved = true;
      }
    }
    if (!moved) {
      if (auto r = before_settling(row.path); !r) return std::unexpected(std::move(r.error()));
      // Passing the new path makes the settle step move a predecessor along to it. In the other
      // outcomes nothing is put at the new path.
      auto settled = settle_local_asset_bytes(scope_, row.path, entry.hash, entry.second_hash, second_acceptable,
                                              entry.path, reserved_);
      if (!settled) return std::unexpected(std::move(settled.error()));
      switch (settled->kind) {
        case SettleOutcome::Kind::Empty:
          log::debug(kTarget, "the register moved this identity; the old path held nothing",
                     {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"path", row.path}});
          break;
        case SettleOutcome::Kind::Witnessed: {
          // The old path holds the new content although the row did not record it. The settle step
          // leaves such a file where it is and its lock ends on return, so the lock is taken again
          // to set the file aside.
          if (auto r = before_files(); !r) return std::unexpected(std::move(r.error()));
          Result<std::string> preserved = [&]() -> Result<std::string> {
            auto guard = scope_.write_lock.lock();
            if (!guard) return std::unexpected(std::move(guard.error()));
            return preserve_asset_conflict_copy(scope_.db, scope_.vault, scope_.root, row.path, reserved_,
                                                *scope_.clock);
          }();
          if (!preserved) return std::unexpected(std::move(preserved.error()));
          log::warn(kTarget,
                    "the register moved this identity and the old path already held the winner's bytes; preserving "
                    "them rather than leaving a rename back",
                    {{"local_id", scope_.vault},
                     {"asset", id},
                     {"revision", rev},
                     {"path", row.path},
                     {"preserved", *preserved}});
          break;
        }
        case SettleOutcome::Kind::Predecessor:
          log::debug(kTarget,
                     "the register moved and edited this identity; the version it replaces moved with it and is kept "
                     "until the new bytes are fetched",
                     {{"local_id", scope_.vault}, {"asset", id}, {"revision", rev}, {"from", row.path},
                      {"to", entry.path}});
          break;
        case SettleOutcome::Kind::Preserved:
          log::warn(kTarget,
                    "the register moved this identity and the old path still held superseded bytes off a different "
                    "base; preserving them as a conflict copy",
                    {{"local_id", scope_.vault},
                     {"asset", id},
                     {"revision", rev},
                     {"path", row.path},
                     {"preserved", *settled->preserved}});
          break;
      }
      // Only a predecessor travelled to the new path, so only then does the row keep a local half.
      // Otherwise the row names the new path with no bytes behind it.
      if (settled->kind == SettleOutcome::Kind::Predecessor) {
        row.local = settled->local;
        row.held_hash = settled->local->hash;
      } else {
        row.local.reset();
        row.materialised.reset();
        row.held_hash.reset();
      }
    }
    row.cause.reset();
  }
  // A tombstone leaves the row at the path where the local file is or was, even if the entry names
  // another one.
  if (!entry.tombstone) row.path = entry.path;

  // Built from the record alone, so a blob reference or kept slot of the previous revision does
  // not carry over to this one.
  RegisterHalf reg;
  reg.revision = record.revision;
  reg.reg_path = entry.path;
  reg.reg_hash = entry.hash;
  reg.reg_size = entry.size;
  reg.tombstone = entry.tombstone;
  reg.blob = record.blob;
  reg.kept = record.kept;
  row.register_half = std::move(reg);
  if (auto stored = store(row); !stored) return stored;
  // The paths are reported only after the batch has taken the row, so a refused row does not
  // announce a kept or revived file.
  if (kept_path) paths_.kept_under_tombstone.push_back(std::move(*kept_path));
  if (revived_path) paths_.revived_over_own_delete.push_back(std::move(*revived_path));
  if (entry.tombstone) {
    // A deleted asset has no use for its intents or session. The intents are dropped through the
    // database directly, while the session drop waits in the batch with the row.
    if (auto r = drop_asset_intents_of(scope_.db, scope_.vault, record.asset); !r) return r;
    if (auto r = held_.drop_session(record.asset); !r) return r;
  }
  return {};
}

Result<void> advance_cursor(const AssetApplyScope& scope, std::uint64_t through) {
  bool changed = false;
  auto written = scope.db.write(scope.vault, [&](sqlite::Connection& conn) -> Result<void> {
    const std::int64_t before = conn.total_changes();
    // A single row with id 0 holds the cursor, and MAX keeps it from going back: with 40 stored, a
    // page ending at 35 leaves it at 40.
    auto r = detail::execute(conn,
                             "INSERT INTO sync_asset_cursor (id, through) VALUES (0, ?1)\n"
                             "ON CONFLICT(id) DO UPDATE SET through = MAX(through, excluded.through)",
                             {sqlite::to_stored(through)});
    changed = conn.total_changes() != before;
    return r;
  });
  // A failure is always passed on to the exhaustion tracker; a success is passed on only if the
  // statement changed a row.
  if (!written || changed) scope.exhaustion.note_store_result(written, scope.vault);
  return written;
}

}  // namespace

std::string_view settle_outcome_name(SettleOutcome::Kind kind) {
  switch (kind) {
    case SettleOutcome::Kind::Empty: return "Empty";
    case SettleOutcome::Kind::Witnessed: return "Witnessed";
    case SettleOutcome::Kind::Predecessor: return "Predecessor";
    case SettleOutcome::Kind::Preserved: return "Preserved";
  }
  // The switch has no default, so a compiler that warns about unhandled enum values can point out
  // a new kind. The names are used in log fields.
  return "Unknown";
}

Result<std::optional<AssetRow>> read_sync_asset_row(SyncDb& db, std::string_view vault, const AssetId& asset) {
  using Answer = std::optional<AssetRow>;
  // Built once on first use and shared by later calls; only the asset id is bound each time.
  static const std::string sql = select_asset_columns("FROM sync_assets WHERE asset = ?1");
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = detail::bound(conn, sql, {detail::blob(asset)});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto step = stmt->step();
    if (!step) return std::unexpected(std::move(step.error()));
    // No row is a successful empty answer. Callers rely on this to tell a new asset from a failed
    // read.
    if (!*step) return Answer();
    auto columns = read_asset_columns(*stmt);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto row = decode_asset_row(*columns);
    if (!row) return std::unexpected(std::move(row.error()));
    return Answer(std::move(*row));
  });
}

Result<SettleOutcome> settle_local_asset_bytes(const AssetApplyScope& scope, std::string_view rel_path,
                                               const Hash& entry_hash, const std::optional<Hash>& parent,
                                               const std::optional<Hash>& second_acceptable,
                                               const std::optional<std::string>& move_to,
                                               std::span<const std::string> reserved) {
  auto target = resolve_vault_path(scope.root, rel_path);
  if (!target) return std::unexpected(std::move(target.error()));
  // Held until return, so reading, hashing and then moving or setting aside happen under one hold
  // of the lock. The row is not touched here; the caller must carry the outcome into it.
  auto guard = scope.write_lock.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto present = read_file_if_present(*target);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return SettleOutcome{SettleOutcome::Kind::Empty, std::nullopt, std::nullopt};
  const Hash there = hash_text(**present);
  // Accepts the arriving content, its stated parent or the held version below that parent.
  // Anything else was not made from a version the entry builds on, and it goes to a conflict copy.
  if (there == entry_hash || (parent && there == *parent) || (second_acceptable && there == *second_acceptable)) {
    // Taken before a possible move. It stays right afterwards, since a rename changes neither the
    // content nor the modification time.
    auto local = hashed_local_half(*target, **present);
    if (!local) return std::unexpected(std::move(local.error()));
    // Tested before the move, so a file that already has the arriving content stays at its old
    // path even when move_to is set.
    if (there == entry_hash) return SettleOutcome{SettleOutcome::Kind::Witnessed, std::move(*local), std::nullopt};
    if (move_to) {
      if (auto moved = move_asset_file(scope, rel_path, *move_to, reserved); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
    return SettleOutcome{SettleOutcome::Kind::Predecessor, std::move(*local), std::nullopt};
  }
  auto preserved = preserve_asset_conflict_copy(scope.db, scope.vault, scope.root, rel_path, reserved, *scope.clock);
  if (!preserved) return std::unexpected(std::move(preserved.error()));
  return SettleOutcome{SettleOutcome::Kind::Preserved, std::nullopt, std::move(*preserved)};
}

Result<void> move_asset_file(const AssetApplyScope& scope, std::string_view from, std::string_view to,
                             std::span<const std::string> reserved) {
  // The caller must already hold the write lock. Both paths are resolved against the vault root
  // before anything changes, so a bad destination leaves the source alone.
  auto source = resolve_vault_path(scope.root, from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = resolve_vault_path(scope.root, to);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto present = read_file_if_present(*destination);
  if (!present) return std::unexpected(std::move(present.error()));
  // A file already at the destination is set aside first. That step has to leave the name free,
  // because the rename below refuses to replace anything.
  if (*present) {
    auto preserved = preserve_asset_conflict_copy(scope.db, scope.vault, scope.root, to, reserved, *scope.clock);
    if (!preserved) return std::unexpected(std::move(preserved.error()));
  }
  std::error_code ec;
  fs::create_directories(destination->parent_path(), ec);
  if (ec) {
    return std::unexpected(io_error(ec.value(), fmt::format("could not make the folders of \"{}\"", to)));
  }
  // RENAME_NOREPLACE makes the move fail with EEXIST if a file turns up at the destination after
  // the check, so it is not silently overwritten.
  if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, destination->c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, because building the message could change errno.
    const int err = errno;
    return std::unexpected(io_error(err, fmt::format("could not move \"{}\" to \"{}\"", from, to)));
  }
  return {};
}

bool witness_asset_reference(std::string_view vault, FileWriteLock& write_lock, const fs::path& root,
                             std::string_view rel_path, const Hash& expected) {
  auto answer = [&]() -> Result<bool> {
    auto target = resolve_vault_path(root, rel_path);
    if (!target) return std::unexpected(std::move(target.error()));
    auto guard = write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto present = read_file_if_present(*target);
    if (!present) return std::unexpected(std::move(present.error()));
    // A missing file answers false, just like different content.
    return *present && hash_text(**present) == expected;
  }();
  // An error is logged and also becomes false, so a file that cannot be read does not stop the
  // page; the caller simply goes on without marking the bytes as present.
  if (answer) return *answer;
  const std::string error = answer.error().message();
  log::warn(kTarget, "could not read an asset to witness its bytes; adopting its reference without the witness",
            {{"local_id", vault}, {"path", rel_path}, {"error", error}});
  return false;
}

Result<void> apply_asset_registers(const AssetApplyScope& scope, const AssetRegisterPage& page,
                                   AssetApplyPaths& paths, const AssetProgressCallback& progress) {
  // Phase 1 touches nothing: a record this device cannot apply is passed, not retried forever.
  std::vector<Checked> checked;
  // Collects the paths of the accepted entries for the whole page, so a conflict copy made for an
  // early record can take account of names that later records will claim.
  std::vector<std::string> reserved;
  for (const batch::AssetRecord& record : page.records) {
    auto entry = open_and_check(scope, record);
    if (!entry) {
      const std::string id = asset_id_debug(record.asset);
      const std::string rev = revision_text(record.revision);
      const std::string error = entry.error().message();
      log::warn(kTarget,
                "register record dropped: this device cannot apply it; the cursor passes it rather than wedging the "
                "plane on it",
                {{"local_id", scope.vault}, {"asset", id}, {"revision", rev}, {"error", error}});
      continue;
    }
    reserved.push_back(entry->path);
    checked.push_back(Checked{&record, std::move(*entry)});
  }

  // Built only after the loop, because it keeps a view into the reserved list, and further growth
  // could move that list's storage.
  Apply apply(scope, paths, reserved);
  Result<void> outcome = [&]() -> Result<void> {
    for (const Checked& one : checked) {
      if (auto r = apply.record(one); !r) {
        // What the page applied before the failure stays applied.
        (void)apply.write_held();
        // Returning here leaves the cursor alone, so the page can be fetched again. Records
        // already applied then compare as equal revisions and are passed.
        return r;
      }
    }
    // The rows must be written before the cursor moves. The other way round, a stop in between
    // would leave the cursor past records whose rows were never stored.
    if (auto r = apply.write_held(); !r) return r;
    if (page.through) return advance_cursor(scope, *page.through);
    return {};
  }();
  // Called at most once per page, and also after a failure if some row was taken, since earlier
  // records may already have changed what the user sees.
  if (apply.applied() > 0 && progress) progress(AssetProgressReport{});
  return outcome;
}

}  // namespace tovel::sync
