#include "features/tasks/task_list.hpp"

#include <nlohmann/json.hpp>

namespace tovel::tasks {

namespace {

using Json = nlohmann::ordered_json;
using markdown::TaskState;

constexpr std::array<TaskState, 4> kGroupOrder = {TaskState::Now, TaskState::Todo, TaskState::Done,
                                                  TaskState::Cancelled};

std::size_t group_index(TaskState state) {
  for (std::size_t i = 0; i < kGroupOrder.size(); ++i) {
    if (kGroupOrder[i] == state) return i;
  }
  return 0;
}

}  // namespace

bool same_context(const std::optional<derived::BlockContext>& a, const std::optional<derived::BlockContext>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::vector<const derived::IndexedTask*> shown_task_rows(const std::vector<derived::IndexedTask>& rows) {
  std::array<std::size_t, 4> kept{};
  std::vector<const derived::IndexedTask*> shown;
  for (const derived::IndexedTask& task : rows) {
    if (kept[group_index(task.state)]++ < kMaxRowsPerGroup) shown.push_back(&task);
  }
  return shown;
}

Result<derived::TaskRows> read_task_list_rows(sqlite::Connection& conn) {
  auto rows = derived::read_task_rows(conn);
  if (!rows) return rows;
  auto outline = derived::read_row_outline(conn, shown_task_rows(rows->rows));
  if (!outline) return std::unexpected(std::move(outline.error()));
  rows->outline = std::move(*outline);
  return rows;
}

std::array<TaskGroup, 4> group_task_rows(derived::TaskRows rows) {
  std::array<TaskGroup, 4> groups;
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i].state = kGroupOrder[i];
  for (derived::IndexedTask& task : rows.rows) {
    TaskGroup& group = groups[group_index(task.state)];
    ++group.total;
    if (group.rows.size() >= kMaxRowsPerGroup) continue;
    auto context = derived::task_context(rows.outline, task);
    // Compared with the previous row kept in this group, not the previous row of the note.
    const bool starts = group.rows.empty() || group.rows.back().task.rel_path != task.rel_path ||
                        !same_context(group.rows.back().context, context);
    group.rows.push_back(TaskListRow{std::move(task), std::move(context), starts});
  }
  for (TaskGroup& group : groups) group.truncated = group.rows.size() < group.total;
  return groups;
}

Json context_json(const std::optional<derived::BlockContext>& context) {
  if (!context) return nullptr;
  Json out = Json::object();
  out["kind"] = derived::context_kind_name(context->kind);
  out["text"] = context->text;
  out["chain"] = context->chain;
  return out;
}

Json task_groups_json(const std::array<TaskGroup, 4>& groups) {
  Json list = Json::array();
  for (const TaskGroup& group : groups) {
    Json rows = Json::array();
    for (const TaskListRow& row : group.rows) {
      const derived::IndexedTask& t = row.task;
      Json item = Json::object();
      item["rel_path"] = t.rel_path;
      item["title"] = t.title;
      item["seq"] = t.seq;
      item["state"] = t.state.token();
      item["content"] = t.content;
      item["anchor_id"] = t.anchor_id ? Json(*t.anchor_id) : Json(nullptr);
      item["context"] = context_json(row.context);
      item["starts_section"] = row.starts_section;
      item["page_hash"] = t.page_hash;
      rows.push_back(std::move(item));
    }
    Json g = Json::object();
    g["state"] = group.state.token();
    g["rows"] = std::move(rows);
    g["total"] = group.total;
    g["truncated"] = group.truncated;
    list.push_back(std::move(g));
  }
  Json out = Json::object();
  out["groups"] = std::move(list);
  return out;
}

}  // namespace tovel::tasks
