/*
 * Carries out file moves that the database has already recorded for pages. PendingMoves::run lists
 * the obligations oldest first and gives each to one, which compares the page's current path and
 * register with the recorded source. It then clears the obligation, settles the file of a
 * dissolved page, or lets live attempt the rename. live answers Clear or Keep, and its errors are
 * turned into page failures that leave the obligation in place. File changes are made under the
 * write lock after the file has been read again.
 */
#include "features/sync/drive/late_effects/moves.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <system_error>

#include "components/sync_protocol/sha256.hpp"
#include "features/files/trash.hpp"
#include "features/recovery/follow.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/statements.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::bound;
using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

using Mark = std::array<std::uint8_t, 32>;

// The mark is the SHA-256 of the file the obligation was recorded for. Without one, live renames
// the source with no content check, while dissolved leaves the file where it is.
struct MoveRow {
  PageId page{};
  std::string from;
  std::optional<Mark> mark;  // none when NULL or not 32 bytes
};

// Rows are gathered before any is worked on, so clearing obligations can't disturb the walk.
// Ordering by rowid keeps the oldest first, so a backlog above the limit is worked off from its
// front.
Result<std::vector<MoveRow>> list_moves(SyncDb& db, std::string_view vault, std::size_t limit) {
  using Answer = std::vector<MoveRow>;
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<Answer> {
    auto stmt = bound(conn, "SELECT page, from_path, mark FROM sync_pending_moves ORDER BY rowid LIMIT ?1",
                      {static_cast<std::int64_t>(limit)});
    if (!stmt) return fail<Answer>(std::move(stmt.error()));
    Answer rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<Answer>(std::move(row.error()));
      if (!*row) return rows;
      auto page = page_id_column(*stmt, 0);
      if (!page) return fail<Answer>(std::move(page.error()));
      auto from = stmt->column_text_strict(1);
      if (!from) return fail<Answer>(std::move(from.error()));
      MoveRow out{*page, std::move(*from), std::nullopt};
      if (!stmt->column_is_null(2)) {
        auto mark = stmt->column_blob_strict(2);
        if (!mark) return fail<Answer>(std::move(mark.error()));
        // A blob of another length is treated as no mark and is not an error, so one odd row
        // doesn't block the listing.
        if (mark->size() == 32) {
          out.mark.emplace();
          std::copy(mark->begin(), mark->end(), out.mark->begin());
        }
      }
      rows.push_back(std::move(out));
    }
  });
}

// This is the 32-byte SHA-256 stored with the obligation, not the 64-bit content_hash that the
// page map is compared with; the two can't be interchanged.
bool holds_mark(std::string_view bytes, const Mark& mark) {
  const auto digest = sync_protocol::sha256(
      sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return std::equal(digest.begin(), digest.end(), mark.begin(), mark.end());
}

AppError io_error(const std::error_code& ec) { return AppError::io(IoError::from_error_code(ec)); }

// What the live case leaves for the obligation. Its own errors are rename failures.
enum class Outcome : std::uint8_t { Clear, Keep };

// Made for one pass. The constructor dereferences scope.files, so it must not be null.
class PendingMoves {
 public:
  explicit PendingMoves(LateEffectsScope& scope) : s_(scope), files_(*scope.files) {}

  Result<void> run() {
    // With the cap at 256 this asks for 257 rows; getting the last one shows that more are
    // waiting.
    auto rows = list_moves(s_.db, s_.local_id, kPendingMoveCap + 1);
    if (!rows) return std::unexpected(std::move(rows.error()));
    keep_within_cap(s_, *rows, kPendingMoveCap, "pending-move");
    for (const MoveRow& row : *rows) {
      // An error that comes out of one is a store error and ends the pass. Rename and trash
      // failures have already been turned into page failures there.
      if (auto r = one(row); !r) return r;
    }
    return {};
  }

 private:
  Result<void> clear(const MoveRow& row) { return clear_pending_move(s_.db, s_.local_id, row.page); }

  Result<void> one(const MoveRow& row) {
    auto to = path_for_page(s_.db, s_.local_id, row.page);
    if (!to) return std::unexpected(std::move(to.error()));
    // With no path there is no destination, so the file stays where it is.
    if (!*to) {
      if (auto r = clear(row); !r) return r;
      log::info(kTarget, "a pending move's page lost its path; the obligation is retired", {{"from", row.from}});
      return {};
    }
    // A page moved from a.md to b.md and back to a.md is already where its file lies, so there is
    // nothing to rename.
    if (**to == row.from) return clear(row);
    auto reg = page_register(s_.db, s_.local_id, **to);
    if (!reg) return std::unexpected(std::move(reg.error()));
    // The page id must match as well: a tombstone left at that path by another page says nothing
    // about this one.
    if (*reg && (*reg)->page == row.page && (*reg)->deleted) {
      // Success covers both a trashed file and one deliberately left alone; the obligation is
      // cleared in either case.
      if (auto r = dissolved(row); !r) {
        // The file could not be settled (read, lock or trash): the obligation stays for a retry.
        log::warn(kTarget, "a dissolved page's file could not be settled; the obligation stays for the next pass",
                  {{"from", row.from}, {"error", r.error().message()}});
        s_.failures.push_back(build_page_failure(row.from, r.error()));
        return {};
      }
      if (auto r = clear(row); !r) return r;
      log::info(kTarget, "a pending move's page dissolved as a duplicate; the obligation is retired",
                {{"from", row.from}, {"to", **to}});
      return {};
    }
    auto outcome = live(row, **to);
    if (!outcome) {
      renaming_failed(row, **to, outcome.error());
      return {};
    }
    if (*outcome == Outcome::Clear) return clear(row);
    return {};
  }

  // The page lost a duplicate contest and dissolved: its file goes to the trash only while it
  // still holds the bytes the obligation marked and the round's ingest did not see it change.
  Result<void> dissolved(const MoveRow& row) {
    // Without a mark there is no proof that the file is the one the obligation meant, so it is
    // kept.
    if (!row.mark) return {};
    auto file = resolve_vault_path(files_.vault_root, row.from);
    if (!file) return std::unexpected(std::move(file.error()));
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto bytes = read_file_if_present(*file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // An absent file counts as settled, which lets the caller clear the obligation instead of
    // retrying forever.
    if (!*bytes) return {};
    // A path missing from the page map passes this test, and the mark alone then decides. An entry
    // with a different hash means the file was edited after ingest, and those bytes have to stay.
    if (auto ingested = s_.page_map.find(row.from);
        ingested != s_.page_map.end() && ingested->second != content_hash(**bytes)) {
      log::info(kTarget, "a dissolved page's file changed after its ingest; it stays where it is", {{"from", row.from}});
      return {};
    }
    if (!holds_mark(**bytes, *row.mark)) return {};
    auto trashed = files::move_to_trash(*file);
    s_.db.exhaustion().note_store_result(trashed, s_.local_id);
    if (!trashed) return trashed;
    // Comes after the trash move, so a failed move leaves the history with the file.
    recovery::retire_history_after_delete(files_.history, files_.slots, s_.local_id, row.from,
                                          recovery::DeleteOrigin::Observed);
    if (auto r = s_.state.record_written_path(s_.local_id, row.from); !r) return r;
    return s_.state.record_removed_path(s_.local_id, row.from);
  }

  // The obligation is retired with the source's failure: the file stays and syncs as itself.
  void abandon(const MoveRow& row, std::string_view to, std::string_view sentence, std::string detail, bool error) {
    if (error) {
      log::error(kTarget, sentence, {{"from", row.from}, {"to", to}});
    } else {
      log::warn(kTarget, sentence, {{"from", row.from}, {"to", to}});
    }
    s_.failures.push_back(PageFailure{row.from, std::move(detail), std::nullopt, false});
  }

  // Runs the checks that need no lock first, then takes the lock for those that must hold until
  // the rename. Clear covers a finished move as well as one given up; any error keeps the
  // obligation for another try.
  Result<Outcome> live(const MoveRow& row, const std::string& to) {
    auto from_file = resolve_vault_path(files_.vault_root, row.from);
    if (!from_file) {
      // A source that names an invalid file is dropped without a report. The same fault in the
      // destination goes back as an error and keeps the obligation.
      if (names_invalid_file(from_file.error())) return Outcome::Clear;
      return std::unexpected(std::move(from_file.error()));
    }
    auto first = read_file_if_present(*from_file);
    if (!first) {
      if (names_invalid_file(first.error())) return Outcome::Clear;
      return std::unexpected(std::move(first.error()));
    }
    // With no source there is nothing to rename, whether the file was moved by an earlier pass or
    // removed.
    if (!*first) return Outcome::Clear;
    auto to_file = resolve_vault_path(files_.vault_root, to);
    if (!to_file) return std::unexpected(std::move(to_file.error()));
    auto question = pending_identity(s_.db, s_.local_id, row.from);
    if (!question) return std::unexpected(std::move(question.error()));
    if (*question) {
      log::info(kTarget, "a pending move's source holds an unruled identity question; the move waits for the ruling",
                {{"from", row.from}, {"to", to}});
      return Outcome::Keep;
    }
    auto at_to = page_id_for_path(s_.db, s_.local_id, to);
    if (!at_to) return std::unexpected(std::move(at_to.error()));
    // The page's path was looked up a moment ago, so an empty answer here is an error and not a
    // normal case.
    if (!*at_to) {
      return std::unexpected(
          AppError::sync(fmt::format("the rename target {} isn't a synced note, so {} was left where it is", to, row.from)));
    }
    auto at_from = page_id_for_path(s_.db, s_.local_id, row.from);
    if (!at_from) return std::unexpected(std::move(at_from.error()));
    // If page A moved from x.md to y.md and page B was then registered at x.md, the ids differ and
    // the file at x.md is B's; renaming it would put B's text under A. No page at the source is
    // the ordinary state after a move and passes.
    if (*at_from && **at_from != **at_to) {
      abandon(row, to,
              "a pending move's source was re-registered as a different page; the obligation is retired and the path "
              "returns to the mint scan",
              fmt::format("rename to {} abandoned: {} now belongs to another page, so it stays where it is and syncs "
                          "as itself",
                          to, row.from),
              true);
      return Outcome::Clear;
    }
    // Held from the destination's check through the recorded move: no save can put a file at the
    // destination, or change the source, in between.
    auto guard = files_.write_lock.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto occupant = read_file_if_present(*to_file);
    if (!occupant) return std::unexpected(std::move(occupant.error()));
    // The rename below would replace an existing file without an error on POSIX systems, so this
    // check is what protects the file at the destination.
    if (*occupant) {
      abandon(row, to,
              "a pending move found its destination already occupied; the obligation is retired and the source "
              "returns to the mint scan",
              fmt::format("rename to {} abandoned: a file already sits there, so {} stays where it is and syncs as "
                          "itself",
                          to, row.from),
              false);
      return Outcome::Clear;
    }
    if (row.mark) {
      // Read again because the first read was made before the lock and a save may have come in
      // between.
      auto again = read_file_if_present(*from_file);
      if (!again) return std::unexpected(std::move(again.error()));
      if (!holds_mark(again->value_or(std::string()), *row.mark)) {
        abandon(row, to,
                "a pending move's source is no longer the file the obligation named; the obligation is retired and "
                "the file stays where it is",
                fmt::format("rename to {} abandoned: {} has changed since the move was recorded, so it stays where it "
                            "is and syncs as itself",
                            to, row.from),
                false);
        return Outcome::Clear;
      }
    }
    Result<void> moved = move_file(*from_file, *to_file);
    s_.db.exhaustion().note_store_result(moved, s_.local_id);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (auto r = s_.state.record_written_path(s_.local_id, row.from); !r) return std::unexpected(std::move(r.error()));
    if (auto r = s_.state.record_written_path(s_.local_id, to); !r) return std::unexpected(std::move(r.error()));
    if (auto r = s_.state.record_moved_path(s_.local_id, row.from, to); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Follows the rename, so a failed one leaves the recovery slot with the file at its old path.
    recovery::move_recovery_slot(files_.history, files_.slots, s_.local_id, row.from, to, {});
    return Outcome::Clear;
  }

  // The parent folders are made first because rename doesn't create them; folders that already
  // exist are not an error. A rename across file systems fails and is not replaced by a copy, so
  // the source stays whole.
  static Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    std::filesystem::rename(from, to, ec);
    if (ec) return std::unexpected(io_error(ec));
    fsync_dir_after_rename(from.parent_path());
    // Moving notes/a.md to notes/b.md changes one folder, which is synced once. Moving it to
    // archive/a.md changes two, and each needs its own sync for the rename to survive a crash.
    if (to.parent_path() != from.parent_path()) fsync_dir_after_rename(to.parent_path());
    return {};
  }

  // Doesn't touch the stored obligation; the caller returns without clearing it, and that is what
  // brings the retry in a later pass.
  void renaming_failed(const MoveRow& row, std::string_view to, const AppError& error) {
    log::error(kTarget,
               "rename effect failed; the move stays pending and the abandoned path is held out of the mint scan "
               "until it lands",
               {{"from", row.from}, {"to", to}, {"error", error.message()}});
    // An invalid file name gets its own kind of failure, without the promise of a retry that the
    // general text makes.
    if (names_invalid_file(error)) {
      s_.failures.push_back(build_page_failure(row.from, error));
      return;
    }
    s_.failures.push_back(PageFailure{
        row.from, fmt::format("rename to {} failed; the move stays pending and will be retried: {}", to, error.message()),
        std::nullopt, false});
  }

  LateEffectsScope& s_;
  const LateEffectFiles& files_;
};

}  // namespace

Result<void> drain_pending_moves(LateEffectsScope& scope) {
  // Without files there is nothing to rename, and the obligations stay stored. The test must
  // precede the constructor, which dereferences the pointer.
  if (scope.files == nullptr) return {};
  return PendingMoves(scope).run();
}

}  // namespace tovel::sync
