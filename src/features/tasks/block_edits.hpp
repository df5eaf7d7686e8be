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

// The first field of the kind as "YYYY-MM-DD"; absent without one, without readable fields, or without a date.
std::optional<std::string> read_task_date_field(std::string_view task_text, markdown::TaskFieldKind kind);

}  // namespace tovel::tasks
