/*
 * Turns a page's engine state into note text and brings the file and the stored mapping into line
 * with it. The stored mapping supplies the heritage the projection starts from, and the projection
 * yields both the text and the next mapping. The file is replaced before the mapping is stored, so
 * a run cut off in between leaves new text beside an old mapping, which a later run can repair
 * without rewriting the file. A second path refreshes only the mapping and takes no file lock.
 */
#include "features/sync/db/projection.hpp"

#include <optional>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

// What holds a projection off its path: the path's register (a tombstone) and a transition intent
// naming it. One statement reads both from one snapshot, so the check needs no transaction of its
// own around two reads; it is taken once per projected page.
struct ProjectionChecks {
  std::optional<Bytes> reg;
  bool intent = false;
};

Result<ProjectionChecks> read_projection_checks(SyncDb& db, std::string_view vault, std::string_view path) {
  return db.read(vault, [&](sqlite::Connection& conn) -> Result<ProjectionChecks> {
    // A SELECT without FROM yields exactly one row, so a missing register shows up as NULL in
    // column 0, not as an absent row; that is why no row at all is treated as an error below. The
    // path counts as held whether it is the source or the destination of a transition.
    auto stmt = detail::bound(conn,
                              "SELECT (SELECT blob FROM sync_page_registers WHERE path = ?1),\n"
                              "       EXISTS (SELECT 1 FROM sync_transition_intents WHERE path = ?1 OR dest = ?1)",
                              {path});
    if (!stmt) return fail<ProjectionChecks>(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail<ProjectionChecks>(std::move(row.error()));
    if (!*row) return fail<ProjectionChecks>(AppError::sync("the projection checks returned no row"));
    ProjectionChecks out;
    if (!stmt->column_is_null(0)) {
      auto blob = stmt->column_blob_strict(0);
      if (!blob) return fail<ProjectionChecks>(std::move(blob.error()));
      out.reg = std::move(*blob);
    }
    out.intent = stmt->column_int(1) != 0;
    return out;
  });
}
}  // namespace

// The byte is XORed in before the multiplication, which wraps modulo 2^64 as the hash requires:
// "a" gives 0xaf63dc4c8601ec8c.
std::uint64_t content_hash(std::string_view bytes) {
  std::uint64_t hash = kEmptyContentHash;
  for (const char c : bytes) {
    // `char` may be signed; without the cast, byte 0xE9 would widen to 0xFFFFFFFFFFFFFFE9 and
    // disturb the upper bits of the hash.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Result<ProjectionOutcome> project_page_to_file(PageState& state, FileWriteLock& lock, SyncDb& db,
                                               ExhaustionState& exhaustion, const HistoryCapture& history,
                                               const ProjectionTarget& target) {
  // An outdated page state is an error here; the outcome Stale is kept for a file whose bytes have
  // changed.
  if (auto fresh = refuse_stale(state); !fresh) return fail<ProjectionOutcome>(std::move(fresh.error()));
  // The stored mapping: the caller's decoding of the baseline it hands in, else read or decoded here.
  const sync_mappings::PageMapping* mapping = target.baseline != nullptr ? target.mapping : nullptr;
  // Owns a mapping decoded here, and `mapping` may point into it, so it has to live until the
  // function returns. A caller's mapping counts only when its baseline is passed too.
  std::optional<sync_mappings::PageMapping> decoded;
  if (mapping == nullptr) {
    if (target.baseline == nullptr) {
      auto read = db.load_page_mapping(target.vault, state.page);
      if (!read) return fail<ProjectionOutcome>(std::move(read.error()));
      decoded = std::move(*read);
    } else {
      auto read = decode_page_mapping(state.page, *target.baseline);
      if (!read) return fail<ProjectionOutcome>(std::move(read.error()));
      decoded = std::move(*read);
    }
    if (decoded) mapping = &*decoded;
  }
  if (mapping == nullptr) {
    return fail<ProjectionOutcome>(
        AppError::sync("cannot project page " + std::string(target.relative_path) + " without a seed heritage"));
  }
  // The costly step runs before other writers are made to wait. The projection is read in the
  // memo, which nothing below changes.
  auto in_memo = sync_mappings::project_page_in_memo(state.engine, mapping->heritage, state.projection_memo);
  if (!in_memo) return fail<ProjectionOutcome>(engine_fault(in_memo.error()));
  const sync_mappings::Projection* projected = *in_memo;

  // Held until return, so that no other holder of this lock can change the file between the hash
  // comparison and the write.
  auto guard = lock.lock();
  if (!guard) return fail<ProjectionOutcome>(std::move(guard.error()));

  if (!target.skip_checks) {
    auto checks = read_projection_checks(db, target.vault, target.relative_path);
    if (!checks) return fail<ProjectionOutcome>(std::move(checks.error()));
    if (checks->reg) {
      auto decoded = sync_protocol::decode_page_register(*checks->reg);
      if (!decoded) {
        // An undecodable register might be a tombstone, so the projection stops instead of
        // assuming that the path is live.
        return fail<ProjectionOutcome>(AppError::sync("corrupt local register for " +
                                                      std::string(target.relative_path) + ": " +
                                                      decoded.error().message()));
      }
      if (decoded->deleted) return ProjectionOutcome::Skipped;
    }
    if (checks->intent) return ProjectionOutcome::Skipped;
  }

  auto current = read_file_if_present(target.file);
  if (!current) return fail<ProjectionOutcome>(std::move(current.error()));
  const std::string_view current_bytes = *current ? std::string_view(**current) : std::string_view();
  // A missing file is hashed as empty input, so kEmptyContentHash matches both an absent and an
  // empty file. This comparison runs even with `skip_checks`.
  if (content_hash(current_bytes) != target.expected_hash) return ProjectionOutcome::Stale;

  // A mapping equal to the stored one is not written again: each write is a commit of its own.
  const bool mapping_changed = *mapping != projected->mapping;
  // A missing file never counts as unchanged: if the projected text is empty too, the write below
  // still creates the file. A run that wrote the text but did not store the mapping is completed
  // in this branch.
  if (*current && **current == projected->text) {
    if (mapping_changed) {
      if (auto stored = db.store_baseline(target.vault, state.page, projected->mapping); !stored) {
        return fail<ProjectionOutcome>(std::move(stored.error()));
      }
    }
    state.authors.clear();
    return ProjectionOutcome::Unchanged;
  }

  auto written = write_file_atomically(target.file, projected->text, false);
  // Noted before the error check, so that failed writes are reported as well as successful ones.
  exhaustion.note_store_result(written, target.vault);
  if (!written) return fail<ProjectionOutcome>(std::move(written.error()));

  // Copied before the set is cleared, and only after a successful write: a failed write keeps the
  // authors for the next attempt.
  std::vector<ActorId> authors(state.authors.begin(), state.authors.end());
  state.authors.clear();
  if (history) history(target.vault, target.relative_path, authors, projected->text);

  if (mapping_changed) {
    if (auto stored = db.store_baseline(target.vault, state.page, projected->mapping); !stored) {
      return fail<ProjectionOutcome>(std::move(stored.error()));
    }
  }
  return ProjectionOutcome::Written;
}

Result<void> project_page_from_mapping(SyncDb& db, std::string_view vault, const PageId& page,
                                       const sync_engine::Engine& engine) {
  auto mapping = db.load_page_mapping(vault, page);
  if (!mapping) return fail<void>(std::move(mapping.error()));
  if (!*mapping) return {};
  auto projected = sync_mappings::project_page(engine, (*mapping)->heritage);
  if (!projected) return fail<void>(engine_fault(projected.error()));
  // Heritage and base come from the new projection, while the floors are moved out of the loaded
  // mapping, which is not used again.
  sync_mappings::PageMapping refreshed{std::move(projected->mapping.heritage), std::move(projected->mapping.base),
                                       std::move((*mapping)->floors)};
  return db.store_baseline(vault, page, refreshed);
}

}  // namespace tovel::sync
