#include "features/derived/task_rows.hpp"

#include <algorithm>
#include <limits>

#include "kernel/fs/vault_entry.hpp"

namespace tovel::derived {

namespace {

constexpr std::string_view kTaskColumns =
    "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, b.depth";
constexpr std::string_view kAgendaColumns =
    ", b.task_scheduled, b.task_due, b.task_done, b.task_cancelled, b.task_rule, b.task_estimate_min";
constexpr std::string_view kTaskFrom =
    " FROM pages p CROSS JOIN blocks b ON b.page_id = p.id WHERE b.block_type = 'task' AND b.task_state IS NOT NULL "
    "ORDER BY p.rel_path, b.seq";
// The join walks pages in rel_path order and each page's blocks by seq, so no sort is needed.

// A decoded result row, before its state is read and its context found.
struct DecodedRow {
  IndexedTask task;
  std::string state_token;
  std::optional<std::string> dates[4];
  std::optional<std::int64_t> estimate;
};

Result<std::optional<std::string>> optional_text(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return std::optional<std::string>{};
  auto text = stmt.column_text_strict(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

Result<DecodedRow> decode_row(const sqlite::Statement& stmt, bool agenda) {
  DecodedRow row;
  IndexedTask& t = row.task;
  auto text_into = [&](int index, std::string& out) -> Result<void> {
    auto v = stmt.column_text_strict(index);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  };
  if (auto r = text_into(0, t.rel_path); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(1, t.title); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(2, t.page_hash); !r) return std::unexpected(std::move(r.error()));
  auto seq = stmt.column_int_strict(3);
  if (!seq) return std::unexpected(std::move(seq.error()));
  t.seq = static_cast<std::uint32_t>(*seq);
  if (auto r = text_into(4, row.state_token); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(5, t.content); !r) return std::unexpected(std::move(r.error()));
  auto anchor = optional_text(stmt, 6);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  t.anchor_id = std::move(*anchor);
  auto depth = stmt.column_int_strict(7);
  if (!depth) return std::unexpected(std::move(depth.error()));
  t.depth = *depth;
  if (!agenda) return row;
  for (int i = 0; i < 5; ++i) {
    auto value = optional_text(stmt, 8 + i);
    if (!value) return std::unexpected(std::move(value.error()));
    if (i < 4) {
      row.dates[i] = std::move(*value);
    } else {
      t.rule = std::move(*value);
    }
  }
  if (!stmt.column_is_null(13)) {
    auto estimate = stmt.column_int_strict(13);
    if (!estimate) return std::unexpected(std::move(estimate.error()));
    row.estimate = *estimate;
  }
  return row;
}

// Outside "templates/": the byte range of rel_paths that start with it ('0' follows '/').
constexpr std::string_view kOutsideTemplates = "NOT (p.rel_path >= 'templates/' AND p.rel_path < 'templates0')";

// The row with its state read; a state that is no task state gives no row.
Result<std::optional<IndexedTask>> read_list_row(const sqlite::Statement& stmt) {
  auto row = decode_row(stmt, false);
  if (!row) return std::unexpected(std::move(row.error()));
  const auto state = markdown::TaskState::from_token(row->state_token);
  if (!state) return std::optional<IndexedTask>{};
  row->task.state = *state;
  return std::optional<IndexedTask>{std::move(row->task)};
}

Result<TaskRows> read_rows(sqlite::Connection& conn, bool agenda) {
  std::string sql(kTaskColumns);
  if (agenda) sql += kAgendaColumns;
  sql += kTaskFrom;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(0); !r) return std::unexpected(std::move(r.error()));
  // Assembling has no effect beyond the answer, so each row is assembled as it is decoded; a bad
  // column still fails the call whole.
  TaskRows out;
  // The notes holding a nested task: a task at the top of its note is nested in nothing.
  std::vector<std::string> nesting_notes;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = decode_row(*stmt, agenda);
    if (!row) return std::unexpected(std::move(row.error()));
    IndexedTask& t = row->task;
    if (is_templates_path(t.rel_path)) continue;
    const auto state = markdown::TaskState::from_token(row->state_token);
    if (!state) continue;
    t.state = *state;
    if (agenda) {
      if (t.depth != 0 && (nesting_notes.empty() || nesting_notes.back() != t.rel_path)) {
        nesting_notes.push_back(t.rel_path);
      }
      t.scheduled = row->dates[0] ? dates::parse_iso_date(*row->dates[0]) : std::nullopt;
      t.due = row->dates[1] ? dates::parse_iso_date(*row->dates[1]) : std::nullopt;
      t.done = row->dates[2] ? dates::parse_iso_date(*row->dates[2]) : std::nullopt;
      t.cancelled = row->dates[3] ? dates::parse_iso_date(*row->dates[3]) : std::nullopt;
      if (row->estimate && *row->estimate >= 0 && *row->estimate <= std::numeric_limits<std::uint32_t>::max()) {
        t.estimate_min = static_cast<std::uint32_t>(*row->estimate);
      }
    }
    out.rows.push_back(std::move(t));
  }
  if (nesting_notes.empty()) return out;
  // The enclosing tasks need only the nesting of those notes; the texts of contexts are read later,
  // for the notes of the rows a reply shows.
  auto outline = read_outline_shape_of(conn, nesting_notes);
  if (!outline) return std::unexpected(std::move(outline.error()));
  for (IndexedTask& t : out.rows) {
    if (t.depth != 0) t.enclosing_task = enclosing_task_seq(*outline, t.rel_path, t.seq, t.depth);
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> enclosing_task_seq(const ContextOutline& outline, std::string_view rel_path,
                                                std::uint32_t seq, std::int64_t depth) {
  const auto found = outline.find(std::string(rel_path));
  if (found == outline.end()) return std::nullopt;
  const std::vector<OutlineEntry>& entries = found->second;
  // The parent list item of each step, as the context search finds it: the nearest earlier list item
  // of smaller depth. A heading or the top of the note ends the walk; the walk only moves backwards.
  auto it = std::ranges::lower_bound(entries, seq, {}, &OutlineEntry::seq);
  while (it != entries.begin()) {
    --it;
    if (!it->list_item || static_cast<std::uint64_t>(it->depth) >= static_cast<std::uint64_t>(depth)) continue;
    if (it->task) return it->seq;
    depth = it->depth;
  }
  return std::nullopt;
}

Result<TaskRows> read_task_rows(sqlite::Connection& conn) { return read_rows(conn, false); }

Result<std::vector<TaskStateCount>> count_task_states(sqlite::Connection& conn) {
  // Through the task-state index in state order, each block's page looked up by its id.
  auto stmt = conn.prepare_cached(
      "SELECT b.task_state, count(*) FROM blocks b CROSS JOIN pages p ON p.id = b.page_id "
      "WHERE b.block_type = 'task' AND b.task_state IS NOT NULL AND " +
      std::string(kOutsideTemplates) + " GROUP BY b.task_state");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<TaskStateCount> counts;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto token = stmt->column_text_strict(0);
    if (!token) return std::unexpected(std::move(token.error()));
    auto count = stmt->column_int_strict(1);
    if (!count) return std::unexpected(std::move(count.error()));
    const auto state = markdown::TaskState::from_token(*token);
    if (state) counts.push_back({*state, static_cast<std::uint64_t>(*count)});
  }
  return counts;
}

Result<std::vector<IndexedTask>> read_task_rows_in_state(sqlite::Connection& conn, markdown::TaskState state,
                                                         std::size_t limit) {
  // Pages in rel_path order, each probed for its blocks of the state by seq: the walk stops at the
  // limit instead of reading every task.
  auto stmt = conn.prepare_cached(std::string(kTaskColumns) +
                                  " FROM pages p CROSS JOIN blocks b ON b.page_id = p.id "
                                  "WHERE b.block_type = 'task' AND b.task_state = ?1 AND " +
                                  std::string(kOutsideTemplates) + " ORDER BY p.rel_path, b.seq LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, state.token()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_u64(2, limit); !r) return std::unexpected(std::move(r.error()));
  std::vector<IndexedTask> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = read_list_row(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) rows.push_back(std::move(**row));
  }
  return rows;
}

Result<TaskRows> read_agenda_rows(sqlite::Connection& conn) { return read_rows(conn, true); }

namespace {
std::vector<std::string> notes_of_rows(std::span<const IndexedTask* const> rows) {
  std::vector<std::string> notes;
  for (const IndexedTask* row : rows) {
    if (notes.empty() || notes.back() != row->rel_path) notes.push_back(row->rel_path);
  }
  return notes;
}
}  // namespace

Result<ContextOutline> read_row_outline(sqlite::Connection& conn, std::span<const IndexedTask* const> shown) {
  return read_context_outline_of(conn, notes_of_rows(shown));
}

std::optional<BlockContext> task_context(const ContextOutline& outline, const IndexedTask& task) {
  return dedupe_context_chain(block_context(outline, task.rel_path, task.seq, task.depth), task.title);
}

}  // namespace tovel::derived
