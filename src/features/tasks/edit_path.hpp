// The one path every task command takes to change a note: check the caller's page hash and task,
// let the command's block edit produce the new block, splice it in, write it with the hash check
// and a history revision under the file write lock, then reindex the page. Also the two things
// several task commands share: today for task edits and the bulk loop with its per-page hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "components/dates/civil_date.hpp"
#include "components/markdown/model.hpp"
#include "features/files/context.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class Clock;
}

namespace tovel::tasks {

// The four date values of a task line, each absent or "YYYY-MM-DD".
struct TaskDates {
  std::optional<std::string> scheduled;
  std::optional<std::string> due;
  std::optional<std::string> done;
  std::optional<std::string> cancelled;
  friend bool operator==(const TaskDates&, const TaskDates&) = default;
};

// What a block edit gives back: the new block and its extra result.
struct EditedBlock {
  markdown::Block block;
  std::optional<std::string> advanced_from;  // the state edit: the text before a recurring task advanced
  std::optional<TaskDates> prior_dates;      // the date edit: the line's dates before the edit
};

// Runs on a copy of the parsed task block.
using BlockEdit = std::function<Result<EditedBlock>(markdown::Block)>;

struct TaskLineEdit {
  std::string content;
  std::string content_hash;
  bool changed = false;
  std::optional<std::string> advanced_from;
  std::optional<TaskDates> prior_dates;
};

struct TaskEditContext {
  files::FilesContext files;
  // Test seam: runs after the new text is ready and before the file write lock is taken.
  std::function<void()> before_write;
};

// "<rel_path> changed since this list was loaded".
AppError page_changed(std::string_view rel_path);
// "the task at line <seq> of <rel_path> is not the one this list showed".
AppError not_the_listed_task(std::uint32_t seq, std::string_view rel_path);

Result<TaskLineEdit> edit_task_line(const TaskEditContext& ctx, std::string_view vault_id, std::string_view rel_path,
                                    std::uint32_t seq, std::string_view expected_page_hash, const BlockEdit& edit);

// The calendar date at the clock's time plus the caller's offset (clamped to ±14 hours); fails when the
// `tasks` section does not read. The configured day start does not move it.
Result<dates::CivilDate> current_task_day(AppState& state, const Clock& clock, std::int32_t utc_offset_minutes);

// ---- The bulk loop ----

inline constexpr std::size_t kMaxBulkRows = 3000;

struct BulkRowAddress {
  std::string rel_path;
  std::uint32_t seq = 0;
  std::string expected_page_hash;
};

struct FailedRow {
  std::string rel_path;
  std::uint32_t seq = 0;
  AppError error;
};

struct BulkTaskOutcome {
  std::size_t changed = 0;
  std::vector<std::pair<std::string, std::uint32_t>> stale;
  std::vector<FailedRow> failed;
};

// Per page of one bulk command: the hash its first successful row named and the hash after its latest one.
struct PageHashes {
  std::string first;
  std::string current;
};
using BulkPageHashes = std::unordered_map<std::string, PageHashes>;

// The hash to check a row against, or nothing when the row was listed from another view of a page
// this command already changed.
std::optional<std::string> bulk_expected_hash(const BulkPageHashes& pages, const std::string& rel_path,
                                              const std::string& expected_page_hash);
void record_bulk_page_hash(BulkPageHashes& pages, const std::string& rel_path, const std::string& expected_page_hash,
                           const std::string& new_content_hash);

// Refuses more than kMaxBulkRows rows before any runs; `run_row` gets the row's index and the hash to check.
Result<BulkTaskOutcome> run_bulk(const std::vector<BulkRowAddress>& rows,
                                 const std::function<Result<TaskLineEdit>(std::size_t, const std::string&)>& run_row);

}  // namespace tovel::tasks
