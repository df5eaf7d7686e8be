/*
 * Builds the grouped task list, from rows to JSON. The rows come either from a complete list
 * through task_list_page or from per-state queries through read_task_list_rows; both yield capped
 * rows with uncapped totals. group_task_rows then splits them by state and marks where sections
 * start, which relies on the rows being in note order. The totals, the groups and the JSON array
 * all share the positions set by one order table.
 */
#include "features/tasks/task_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace tovel::tasks {

namespace {

using Json = nlohmann::ordered_json;
using markdown::TaskState;

// The position in this table is the index into `totals` and into the groups, so reordering it
// moves all of them together.
constexpr std::array<TaskState, 4> kGroupOrder = {TaskState::Now, TaskState::Todo, TaskState::Done,
                                                  TaskState::Cancelled};

// A state missing from the table would fall into group 0, the one for Now.
std::size_t group_index(TaskState state) {
  for (std::size_t i = 0; i < kGroupOrder.size(); ++i) {
    if (kGroupOrder[i] == state) return i;
  }
  return 0;
}

}  // namespace

bool same_context(const std::optional<derived::BlockContext>& a, const std::optional<derived::BlockContext>& b) {
  // With at least one side absent, the two match only if both are; past this line both can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

TaskListRows task_list_page(derived::TaskRows all) {
  TaskListRows page;
  for (derived::IndexedTask& task : all.rows) {
    const std::size_t group = group_index(task.state);
    // The increment happens for every row, kept or not, so the total stays true. The 500th row
    // sees 499 and is kept; the 501st sees 500 and is dropped, while the total goes on to 501.
    if (page.totals[group]++ < kMaxRowsPerGroup) page.rows.rows.push_back(std::move(task));
  }
  page.rows.outline = std::move(all.outline);
  return page;
}

Result<TaskListRows> read_task_list_rows(sqlite::Connection& conn) {
  auto counts = derived::count_task_states(conn);
  if (!counts) return std::unexpected(std::move(counts.error()));
  TaskListRows page;
  // A state with no entry in the counts is never queried and keeps its total of 0.
  for (const derived::TaskStateCount& count : *counts) {
    const std::size_t group = group_index(count.state);
    page.totals[group] = static_cast<std::uint32_t>(count.count);
    // The cap is passed to the query, so the total must come from the count and not from the
    // number of rows read.
    auto rows = derived::read_task_rows_in_state(conn, count.state, kMaxRowsPerGroup);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::ranges::move(*rows, std::back_inserter(page.rows.rows));
  }
  // Back in (rel_path, seq) order, as the groups are filled from the whole list.
  std::ranges::sort(page.rows.rows, [](const derived::IndexedTask& a, const derived::IndexedTask& b) {
    return a.rel_path != b.rel_path ? a.rel_path < b.rel_path : a.seq < b.seq;
  });
  // These pointers refer to elements of `page.rows.rows`, so they are gathered after the sort, and
  // the vector must not grow or be reordered until the outline has been read.
  std::vector<const derived::IndexedTask*> shown;
  for (const derived::IndexedTask& task : page.rows.rows) shown.push_back(&task);
  auto outline = derived::read_row_outline(conn, shown);
  if (!outline) return std::unexpected(std::move(outline.error()));
  page.rows.outline = std::move(*outline);
  return page;
}

std::array<TaskGroup, 4> group_task_rows(TaskListRows page) {
  std::array<TaskGroup, 4> groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i].state = kGroupOrder[i];
    groups[i].total = page.totals[i];
  }
  for (derived::IndexedTask& task : page.rows.rows) {
    TaskGroup& group = groups[group_index(task.state)];
    // Looked up before the task is moved into its row below, as the lookup needs the task intact.
    auto context = derived::task_context(page.rows.outline, task);
    // Compared with the previous row kept in this group, not the previous row of the note.
    const bool starts = group.rows.empty() || group.rows.back().task.rel_path != task.rel_path ||
                        !same_context(group.rows.back().context, context);
    group.rows.push_back(TaskListRow{std::move(task), std::move(context), starts});
  }
  // Holds only when rows were left out: 500 rows of 620 are truncated, 500 of 500 are not.
  for (TaskGroup& group : groups) group.truncated = group.rows.size() < group.total;
  return groups;
}

Json context_json(const std::optional<derived::BlockContext>& context) {
  if (!context) return nullptr;
  Json out = Json::object();
  // An ordered_json object stores its fields in a vector, so reserving up front avoids moving them
  // as keys are added.
  out.get_ref<Json::object_t&>().reserve(3);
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
      item.get_ref<Json::object_t&>().reserve(9);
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
    // Room for every field first: growing an object copies its fields, the rows among them.
    Json g = Json::object();
    // emplace_back is the vector's own operation and skips the search for an existing key, so the
    // four keys written here must differ from one another.
    Json::object_t& fields = g.get_ref<Json::object_t&>();
    fields.reserve(4);
    fields.emplace_back("state", group.state.token());
    fields.emplace_back("rows", std::move(rows));
    fields.emplace_back("total", group.total);
    fields.emplace_back("truncated", group.truncated);
    list.push_back(std::move(g));
  }
  Json out = Json::object();
  out["groups"] = std::move(list);
  return out;
}

}  // namespace tovel::tasks
