// The task list: every task of a vault in four groups by state (now, todo, done, cancelled), each
// capped at 500 rows with its true total, and the flag that tells where a new run of rows from one
// note and one context begins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "features/derived/task_rows.hpp"

namespace tovel::tasks {

inline constexpr std::size_t kMaxRowsPerGroup = 500;

struct TaskListRow {
  derived::IndexedTask task;
  std::optional<derived::BlockContext> context;
  bool starts_section = false;
};

struct TaskGroup {
  markdown::TaskState state;
  std::vector<TaskListRow> rows;
  std::uint32_t total = 0;
  bool truncated = false;
};

// Both absent, or both present and equal in kind, text and chain.
bool same_context(const std::optional<derived::BlockContext>& a, const std::optional<derived::BlockContext>& b);

// The rows the task list shows, at most 500 of each state in (rel_path, seq) order with the outline
// of their notes, and each state's total in the group order.
struct TaskListRows {
  derived::TaskRows rows;
  std::array<std::uint32_t, 4> totals{};
};

// The shown rows taken from every task row in (rel_path, seq) order; the outline is kept.
TaskListRows task_list_page(derived::TaskRows all);

// The shown rows read through the task-state index, each state's rows and total on their own.
Result<TaskListRows> read_task_list_rows(sqlite::Connection& conn);

// The shown rows into the groups now, todo, done, cancelled; the context of each row is looked up
// in the outline.
std::array<TaskGroup, 4> group_task_rows(TaskListRows page);

nlohmann::ordered_json context_json(const std::optional<derived::BlockContext>& context);
// {"groups": [...]} in the reply's key order.
nlohmann::ordered_json task_groups_json(const std::array<TaskGroup, 4>& groups);

}  // namespace tovel::tasks
