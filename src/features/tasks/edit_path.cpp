/*
 * Edits one task block of a note on disk, and repeats that over the rows of a bulk command.
 * edit_task_line reads and hashes the note before it takes any lock, runs the caller's edit on the
 * parsed block, then passes the hash it read to the locked write, so a file that changed in
 * between is refused instead of overwritten. The reindex comes last and cannot fail the edit.
 * run_bulk goes through its rows in order and keeps a map of page hashes, because each row that
 * changes a page also changes the hash that later rows of that page must be checked against.
 */
#include "features/tasks/edit_path.hpp"

#include <fmt/format.h>

#include <variant>

#include "components/dates/task_day.hpp"
#include "components/editor/task.hpp"
#include "components/markdown/parse.hpp"
#include "features/files/reindex.hpp"
#include "features/files/save.hpp"
#include "features/tasks/schedule.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::tasks {

namespace {

constexpr std::string_view kTarget = "tovel::features::tasks";

// Two layers are unwrapped here: the outer result carries a read failure, the inner optional is
// empty when the file is absent. An absent note becomes a NotFound error, so a command never edits
// an empty text in its place. Invalid UTF-8 is refused before the parser sees the text.
Result<std::string> read_note(const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::NotFound, "No such file or directory")));
  }
  if (const auto bad = first_invalid_utf8(**bytes)) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::InvalidData, fmt::format("stream did not contain valid UTF-8 (invalid byte at {})", *bad))));
  }
  return std::move(**bytes);
}

AppError block_edit_error(const editor::EditError& error) {
  // One generic lambda serves each error alternative, so every alternative of EditError must have
  // both an index and a count.
  const auto [index, count] = std::visit([](const auto& e) { return std::pair{e.index, e.count}; }, error);
  return AppError::editor(fmt::format("edit index {} out of bounds (document has {} blocks)", index, count));
}

// Runs after the note is on disk, so a failure is only logged: returning it would report a saved
// edit as failed. Without a cache or an index there is nothing to update.
void reindex(const files::FilesContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
             std::string_view rel_path, std::string_view text) {
  if (ctx.cache == nullptr || ctx.cache->index() == nullptr) return;
  const DerivedIndex& index = *ctx.cache->index();
  auto outcome = ctx.cache->with_conn_recovering_writing(vault_id, root, [&](sqlite::Connection& conn) {
    return files::index_page_transaction(index, conn, rel_path, text);
  });
  if (!outcome) {
    log::warn(kTarget, "reindex after set_task_state failed",
              {{"vault_id", vault_id}, {"error", outcome.error().message()}});
  }
}

}  // namespace

AppError page_changed(std::string_view rel_path) {
  return AppError::task_list_stale(fmt::format("{} changed since this list was loaded", rel_path));
}

AppError not_the_listed_task(std::uint32_t seq, std::string_view rel_path) {
  return AppError::task_list_stale(fmt::format("the task at line {} of {} is not the one this list showed", seq, rel_path));
}

Result<TaskLineEdit> edit_task_line(const TaskEditContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                    std::uint32_t seq, std::string_view expected_page_hash, const BlockEdit& edit) {
  auto root = files::resolve_writable_vault_root(ctx.files, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = files::resolve_note_path(*root, rel_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_note(*path);
  if (!text) return std::unexpected(std::move(text.error()));

  // Compared as text: another spelling of the same number is another view of the list.
  const std::uint64_t read_hash = fnv1a64(*text);
  const std::string read_hash_text = files::hash_hex(read_hash);
  if (read_hash_text != expected_page_hash) return std::unexpected(page_changed(rel_path));

  const markdown::Document doc = markdown::parse_document(*text);
  // The bounds test must come first, as it guards the access to the block: with 5 blocks, seq 4 is
  // the last one accepted. A block that exists but is not a task gets the same refusal.
  if (seq >= doc.blocks.size() || doc.blocks[seq].block.layout_kind(seq == 0) != markdown::LayoutKind::Task) {
    return std::unexpected(not_the_listed_task(seq, rel_path));
  }
  const markdown::Block& parsed = doc.blocks[seq].block;
  // The edit takes its block by value, so `parsed` stays as it was read and can be compared with
  // the result below.
  auto edited = edit(parsed);
  if (!edited) return std::unexpected(std::move(edited.error()));

  TaskLineEdit out;
  // Moved out before the no-change test, so that an edit which changes nothing still reports its
  // extra results.
  out.advanced_from = std::move(edited->advanced_from);
  out.prior_dates = std::move(edited->prior_dates);
  // An equal block skips the lock, the write and the reindex. The reply carries the text and hash
  // just read, and `changed` stays false.
  if (edited->block == parsed) {
    out.content = std::move(*text);
    out.content_hash = read_hash_text;
    return out;
  }

  // The index still fits, since the splice works on the same text that was parsed above.
  auto next = editor::replace_block_in_text(*text, seq, std::move(edited->block));
  if (!next) return std::unexpected(block_edit_error(next.error()));
  if (ctx.before_write) ctx.before_write();

  // A placeholder so that the result can outlive the lock's scope. The block below either returns
  // or assigns it, so this empty error never reaches the caller.
  Result<files::CheckedWrite> written = std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "")));
  {
    // The guard lives only inside these braces, which keeps the lock from being held during the
    // reindex.
    auto guard = ctx.files.write_lock->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Carries the hash of the text the edit was based on. The note was read without the lock, so
    // only this check under the lock ties the write to that text.
    const files::SaveTarget target{*root, *path, read_hash};
    written = files::write_and_capture(ctx.files, vault_id, rel_path, target, *next, "save", std::nullopt,
                                       files::WriteMode::MustExist);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  // A refusal arrives as a value, not as an error, so it needs its own test after the error check.
  // Past this point the variant is read as the new hash.
  if (std::holds_alternative<files::SaveRefusal>(*written)) {
    return std::unexpected(AppError::stale_write(std::string(rel_path)));
  }
  reindex(ctx.files, vault_id, *root, rel_path, *next);
  out.content_hash = files::hash_hex(std::get<std::uint64_t>(*written));
  // Moved only now, because the reindex above still reads the text.
  out.content = std::move(*next);
  out.changed = true;
  return out;
}

Result<dates::CivilDate> current_task_day(AppState& state, const Clock& clock, std::int32_t utc_offset_minutes) {
  auto config = read_task_schedule_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto now = static_cast<std::int64_t>(unix_now_secs(clock));
  return dates::task_day_context(now, utc_offset_minutes, config->day_starts).date;
}

// Example: a list was loaded when the page had hash A, and the first row turned it into B. A
// second row naming A is checked against B and can go on. A row naming C gets nothing, and so does
// one naming B, because only the first hash identifies the view the command works from. A page
// with no entry yet is checked against the row's own hash.
std::optional<std::string> bulk_expected_hash(const BulkPageHashes& pages, const std::string& rel_path,
                                              const std::string& expected_page_hash) {
  const auto it = pages.find(rel_path);
  if (it == pages.end()) return expected_page_hash;
  if (it->second.first == expected_page_hash) return it->second.current;
  return std::nullopt;
}

void record_bulk_page_hash(BulkPageHashes& pages, const std::string& rel_path, const std::string& expected_page_hash,
                           const std::string& new_content_hash) {
  // try_emplace leaves an existing entry alone, so `first` keeps the hash of the first successful
  // row while `current` follows the latest: A/B after one change, A/C after the next.
  const auto [it, inserted] = pages.try_emplace(rel_path, PageHashes{expected_page_hash, new_content_hash});
  if (!inserted) it->second.current = new_content_hash;
}

Result<BulkTaskOutcome> run_bulk(const std::vector<BulkRowAddress>& rows,
                                 const std::function<Result<TaskLineEdit>(std::size_t, const std::string&)>& run_row) {
  if (rows.size() > kMaxBulkRows) {
    return std::unexpected(AppError::invalid_path(
        fmt::format("a bulk task change carries at most {} rows, not {}", kMaxBulkRows, rows.size())));
  }
  BulkTaskOutcome out;
  BulkPageHashes pages;
  // Rows run strictly one after another, since each needs the hash left by the rows before it. A
  // stale or failed row does not stop the loop, and rows already written stay written.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BulkRowAddress& row = rows[i];
    const auto hash = bulk_expected_hash(pages, row.rel_path, row.expected_page_hash);
    if (!hash) {
      out.stale.emplace_back(row.rel_path, row.seq);
      continue;
    }
    auto edit = run_row(i, *hash);
    if (edit) {
      if (edit->changed) ++out.changed;
      // Recorded for unchanged rows too: the row still fixes which view of the page later rows
      // must name. Stale and failed rows record nothing.
      record_bulk_page_hash(pages, row.rel_path, row.expected_page_hash, edit->content_hash);
    } else if (edit.error().is(AppError::Variant::TaskListStale)) {
      out.stale.emplace_back(row.rel_path, row.seq);
    } else {
      out.failed.push_back(FailedRow{row.rel_path, row.seq, std::move(edit.error())});
    }
  }
  return out;
}

}  // namespace tovel::tasks
