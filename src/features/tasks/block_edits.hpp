// The command-specific edits of one task block: its state (with the done and cancelled dates and
// the advance of a recurring task), its four dates, and putting back the text an advance replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "components/dates/civil_date.hpp"
#include "components/markdown/model.hpp"
#include "components/markdown/task_meta.hpp"
#include "features/tasks/edit_path.hpp"
#include "kernel/error/error.hpp"

namespace tovel::tasks {

// Where an edit sits, for its messages.
struct TaskLineAddress {
  std::string_view rel_path;
  std::uint32_t seq = 0;
};

Result<EditedBlock> set_block_task_state(markdown::Block block, TaskLineAddress at, markdown::TaskState from,
                                         markdown::TaskState to, dates::CivilDate today);

Result<EditedBlock> restore_advanced_block(markdown::Block block, TaskLineAddress at, markdown::TaskState from,
                                           markdown::TaskState to, std::string_view content);

// One date change: for each of scheduled, due, done, cancelled the value the list showed and the one wanted.
struct TaskDateChange {
  TaskDates from;
  TaskDates to;
};

Result<EditedBlock> set_block_task_dates(markdown::Block block, TaskLineAddress at, const TaskDateChange& change);

// ---- Rules, skips and their undo ----

// Whether a text can stand as the value of a rule field: not empty, no space at either end, not
// starting a field, and no space followed by a field start.
bool is_rule_field_value(std::string_view rule);

// The text of the line's first rule field; absent without one.
std::optional<std::string> read_task_rule_text(std::string_view task_text);

// Writes the rule in its canonical form when it parses (a bare monthly or yearly rule takes the
// task's day from its scheduled, else due date), else as typed. `from_rule` is the rule the list showed.
Result<EditedBlock> apply_rule_change(markdown::Block block, TaskLineAddress at,
                                      const std::optional<std::string>& from_rule, std::string_view to_rule);

// Removes every rule field.
Result<EditedBlock> clear_rule_on_block(markdown::Block block, TaskLineAddress at,
                                        const std::optional<std::string>& from_rule);

// Moves a recurring task to its next occurrence after today without completing it (a "for N times"
// count is kept); a task without a next occurrence stays as it is.
Result<EditedBlock> skip_on_block(markdown::Block block, TaskLineAddress at, markdown::TaskState from,
                                  dates::CivilDate today);

// Puts the text from before a skip back; the state stays.
Result<EditedBlock> restore_block_text(markdown::Block block, TaskLineAddress at, markdown::TaskState from,
                                       std::string_view content);

// The first field of the kind as "YYYY-MM-DD"; absent without one, without readable fields, or without a date.
std::optional<std::string> read_task_date_field(std::string_view task_text, markdown::TaskFieldKind kind);

}  // namespace tovel::tasks
