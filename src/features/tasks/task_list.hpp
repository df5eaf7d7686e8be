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

// The rows the groups keep, in (rel_path, seq) order.
std::vector<const derived::IndexedTask*> shown_task_rows(const std::vector<derived::IndexedTask>& rows);

// Every task row with the outline of the notes of the rows kept.
Result<derived::TaskRows> read_task_list_rows(sqlite::Connection& conn);

// The rows in (rel_path, seq) order into the groups now, todo, done, cancelled; the context of each
// kept row is looked up in the outline.
std::array<TaskGroup, 4> group_task_rows(derived::TaskRows rows);

nlohmann::ordered_json context_json(const std::optional<derived::BlockContext>& context);
// {"groups": [...]} in the reply's key order.
nlohmann::ordered_json task_groups_json(const std::array<TaskGroup, 4>& groups);

}  // namespace tovel::tasks
