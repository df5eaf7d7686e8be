// The rows of a bulk date change as the front end sends them: objects with snake_case keys, the
// unknown ones skipped, read with the kernel's range-checked readers so that a bad row refuses the
// whole command before any row runs.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "features/tasks/block_edits.hpp"
#include "features/tasks/edit_path.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::tasks {

struct TaskDateChangeRow {
  BulkRowAddress address;
  TaskDateChange change;
};

// The message names the first field that is wrong: "duplicate field `seq`", "missing field
// `rel_path`" and the readers' type and range refusals. (The strict parse of a call's body already
// refuses a key given twice; an object built in the process can still carry one.)
std::expected<std::vector<TaskDateChangeRow>, std::string> decode_task_date_changes(const json::Value& value);

}  // namespace tovel::tasks
