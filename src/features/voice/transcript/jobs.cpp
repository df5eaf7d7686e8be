/*
 * Stores one row per recording path in the vault's cache database, holding the phase, reason,
 * progress and two flags of its transcription job. Reads check column types and UTF-8 before
 * building a job, and fail rather than return a half-read one. Writes share run_change, which runs
 * one statement and reports its outcome to the disk-full watch. Progress and reason updates touch
 * a row only while it is running, so they cannot disturb a job that has moved to another phase.
 */
#include "features/voice/transcript/jobs.hpp"

#include <array>

#include "features/voice/transcript/stored_reason.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/known_vault_cache.hpp"

namespace tovel::voice {

namespace {

// Indexed by the numeric value of TranscriptPhase, in both directions, so the order must follow
// the enum. The labels are also what the table stores, and "pending" and "running" are repeated in
// the SQL below; renaming one here alone would orphan existing rows.
constexpr std::array<std::string_view, 6> kPhaseLabels = {"pending",     "running",   "failed",
                                                          "unavailable", "no_speech", "awaiting_commit"};

// A text column that must hold valid UTF-8 text (NULL only when `nullable`).
Result<std::optional<std::string>> text_column(const sqlite::Statement& stmt, int index, bool nullable) {
  // With `nullable` false a successful result always holds a string, which is why callers may
  // dereference it twice without a further check.
  if (nullable && stmt.column_is_null(index)) return std::optional<std::string>();
  auto text = stmt.column_text_strict(index);
  if (!text) return std::unexpected(std::move(text.error()));
  if (const auto bad = first_invalid_utf8(*text)) return std::unexpected(invalid_utf8_error(*bad));
  return std::optional<std::string>(std::move(*text));
}

Result<bool> flag_column(const sqlite::Statement& stmt, int index) {
  auto value = stmt.column_int_strict(index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

// One statement that changes rows; its outcome is reported to the disk-full watch when it failed or
// changed something, as every writer of the cache database does.
template <class Bind>
Result<void> run_change(CacheDb& cache, AppState& state, std::string_view vault_id, std::string_view sql,
                        int parameters, Bind&& bind) {
  // Lives outside the callback because the report is made after the cache access has returned.
  bool changed = false;
  auto result = with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<void> {
    // The connection's running total is compared before and after, so only this statement's effect
    // counts. Deleting a path that has no row leaves the total as it was, and that success is not
    // reported.
    const auto before = conn.total_changes();
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Result<void> r = stmt->expect_parameters(parameters);
    if (r) r = bind(*stmt);
    if (r) {
      // One step runs an INSERT, UPDATE or DELETE to its end. A row coming back means the SQL was
      // of another kind, which is treated as an error.
      auto row = stmt->step();
      if (!row) {
        r = std::unexpected(std::move(row.error()));
      } else if (*row) {
        r = std::unexpected(sqlite::failure(sqlite::kError, "a change statement answered with rows"));
      }
    }
    // Set on the failure path too, so it reflects the database and not the result.
    changed = conn.total_changes() != before;
    return r;
  });
  if (!result || changed) cache.exhaustion().note_store_result(result, vault_id);
  return result;
}

}  // namespace

// There is no range check: the phase must be one of the six that have a label.
std::string_view transcript_phase_label(TranscriptPhase phase) { return kPhaseLabels[static_cast<std::size_t>(phase)]; }

std::optional<TranscriptPhase> parse_transcript_phase(std::string_view label) {
  for (std::size_t i = 0; i < kPhaseLabels.size(); ++i) {
    if (kPhaseLabels[i] == label) return static_cast<TranscriptPhase>(i);
  }
  return std::nullopt;
}

bool same_transcription_job(std::string_view vault_a, std::string_view path_a, std::string_view vault_b,
                            std::string_view path_b) {
  // Both parts are compared byte for byte, so "a.ogg" and "A.ogg" are different jobs, as is the
  // same path in another vault.
  return vault_a == vault_b && path_a == path_b;
}

Result<std::optional<TranscriptJob>> read_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id,
                                                         std::string_view path) {
  using Out = std::optional<TranscriptJob>;
  // Three outcomes reach the caller: an error when the database or a column cannot be read, an
  // empty optional when there is no usable row, and a job otherwise.
  return with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<Out> {
    auto stmt = conn.prepare_cached(
        "SELECT phase, reason, progress, captured_here, guard_off FROM transcript_job WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, path); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A single step is enough, since path is the upsert's conflict key and so matches one row at
    // most.
    if (!*row) return Out();

    // All columns are read before the phase label is judged, so a malformed flag is an error even
    // in a row whose phase would be ignored.
    auto phase_text = text_column(*stmt, 0, false);
    if (!phase_text) return std::unexpected(std::move(phase_text.error()));
    auto reason_text = text_column(*stmt, 1, true);
    if (!reason_text) return std::unexpected(std::move(reason_text.error()));
    std::optional<std::int64_t> progress;
    if (!stmt->column_is_null(2)) {
      auto value = stmt->column_int_strict(2);
      if (!value) return std::unexpected(std::move(value.error()));
      progress = *value;
    }
    auto captured_here = flag_column(*stmt, 3);
    if (!captured_here) return std::unexpected(std::move(captured_here.error()));
    auto guard_off = flag_column(*stmt, 4);
    if (!guard_off) return std::unexpected(std::move(guard_off.error()));

    const auto phase = parse_transcript_phase(**phase_text);
    // An unknown label counts as no job, the same answer as a missing row, so a phase this code
    // does not know does not block the recording.
    if (!phase) return Out();
    TranscriptJob job;
    job.phase = *phase;
    job.reason = read_stored_reason(*reason_text, path);
    // A value outside the 32-bit range is left out, not narrowed: 4,294,967,296 would otherwise
    // turn into 0 percent. Values above 100 are not filtered here.
    if (progress && *progress >= 0 && *progress <= static_cast<std::int64_t>(UINT32_MAX)) {
      job.progress = static_cast<std::uint32_t>(*progress);
    }
    job.captured_here = *captured_here;
    job.guard_off = *guard_off;
    return Out(std::move(job));
  });
}

Result<void> upsert_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id, std::string_view path,
                                   const TranscriptJob& job) {
  // Declared outside the callback, which captures it by reference, so the text outlives the
  // binding and the step.
  std::optional<std::string> reason;
  if (job.reason) reason = stored_reason_text(*job.reason);
  // Every column is replaced, so a job without a reason or progress erases the stored ones;
  // callers must pass the full state. DO UPDATE keeps the existing rowid, so a job holds its place
  // in list_resumable_transcript_jobs when its phase changes.
  return run_change(
      cache, state, vault_id,
      "INSERT INTO transcript_job (path, phase, reason, progress, captured_here, guard_off) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (path) DO UPDATE SET phase = excluded.phase, "
      "reason = excluded.reason, progress = excluded.progress, captured_here = excluded.captured_here, "
      "guard_off = excluded.guard_off",
      6, [&](sqlite::Statement& stmt) -> Result<void> {
        Result<void> r = stmt.bind(1, path);
        if (r) r = stmt.bind(2, transcript_phase_label(job.phase));
        if (r) r = stmt.bind(3, reason);
        // NULL means no progress is known, which a reader can tell apart from 0 percent.
        if (r) r = job.progress ? stmt.bind(4, static_cast<std::int64_t>(*job.progress)) : stmt.bind_null(4);
        if (r) r = stmt.bind(5, static_cast<std::int64_t>(job.captured_here ? 1 : 0));
        if (r) r = stmt.bind(6, static_cast<std::int64_t>(job.guard_off ? 1 : 0));
        return r;
      });
}

Result<void> delete_transcript_job(CacheDb& cache, AppState& state, std::string_view vault_id,
                                   std::string_view path) {
  // Deleting a path without a row succeeds, so callers need not look first.
  return run_change(cache, state, vault_id, "DELETE FROM transcript_job WHERE path = ?1", 1,
                    [&](sqlite::Statement& stmt) { return stmt.bind(1, path); });
}

Result<void> set_running_transcript_progress(CacheDb& cache, AppState& state, std::string_view vault_id,
                                             std::string_view path, std::uint32_t percent) {
  // The phase test sits inside the statement, so check and write cannot be separated by another
  // change. A late report for a job that has already failed matches no row and still returns
  // success.
  return run_change(cache, state, vault_id,
                    "UPDATE transcript_job SET progress = ?2 WHERE path = ?1 AND phase = 'running'", 2,
                    [&](sqlite::Statement& stmt) -> Result<void> {
                      Result<void> r = stmt.bind(1, path);
                      if (r) r = stmt.bind(2, static_cast<std::int64_t>(percent));
                      return r;
                    });
}

Result<void> clear_running_transcript_reason(CacheDb& cache, AppState& state, std::string_view vault_id,
                                             std::string_view path) {
  // Only the reason is cleared; phase, progress and flags stay. As with progress, a row no longer
  // running is left alone and the call succeeds.
  return run_change(cache, state, vault_id,
                    "UPDATE transcript_job SET reason = ?2 WHERE path = ?1 AND phase = 'running'", 2,
                    [&](sqlite::Statement& stmt) -> Result<void> {
                      Result<void> r = stmt.bind(1, path);
                      if (r) r = stmt.bind_null(2);
                      return r;
                    });
}

Result<std::vector<ResumableTranscriptJob>> list_resumable_transcript_jobs(CacheDb& cache, AppState& state,
                                                                           std::string_view vault_id) {
  using Out = std::vector<ResumableTranscriptJob>;
  return with_known_vault_cache(cache, state, vault_id, [&](sqlite::Connection& conn) -> Result<Out> {
    // Rowid order returns jobs in the order their rows were first inserted, not last updated, so a
    // restored queue can keep its sequence. Progress is not selected, as the resumable job is
    // filled without it.
    auto stmt = conn.prepare(
        "SELECT path, phase, reason, captured_here, guard_off FROM transcript_job "
        "WHERE phase IN ('pending', 'running') ORDER BY rowid");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    Out out;
    while (true) {
      auto row = stmt->step();
      // An unreadable row fails the whole list; jobs already collected are discarded with it.
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto path = text_column(*stmt, 0, false);
      if (!path) return std::unexpected(std::move(path.error()));
      auto phase_text = text_column(*stmt, 1, false);
      if (!phase_text) return std::unexpected(std::move(phase_text.error()));
      auto reason_text = text_column(*stmt, 2, true);
      if (!reason_text) return std::unexpected(std::move(reason_text.error()));
      auto captured_here = flag_column(*stmt, 3);
      if (!captured_here) return std::unexpected(std::move(captured_here.error()));
      auto guard_off = flag_column(*stmt, 4);
      if (!guard_off) return std::unexpected(std::move(guard_off.error()));
      const auto phase = parse_transcript_phase(**phase_text);
      // The WHERE clause admits two labels and both are known, so this skip applies only if the
      // SQL and kPhaseLabels drift apart.
      if (!phase) continue;
      ResumableTranscriptJob job;
      // The path is moved first, and the reason is then read with job.path, because the source
      // string no longer holds it.
      job.path = std::move(**path);
      job.phase = *phase;
      job.reason = read_stored_reason(*reason_text, job.path);
      job.captured_here = *captured_here;
      job.guard_off = *guard_off;
      out.push_back(std::move(job));
    }
    return out;
  });
}

}  // namespace tovel::voice
