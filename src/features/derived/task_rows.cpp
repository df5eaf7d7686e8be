#include "features/derived/task_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "kernel/fs/vault_entry.hpp"
#include "features/derived/read_side_by_side.hpp"

namespace tovel::derived {

namespace {

constexpr std::string_view kTaskColumns =
    "SELECT p.rel_path, p.title, p.content_hash, b.seq, b.task_state, b.content, b.anchor_id, b.depth";
constexpr std::string_view kTaskFrom =
    " FROM pages p CROSS JOIN blocks b ON b.page_id = p.id WHERE b.block_type = 'task' AND b.task_state IS NOT NULL "
    "ORDER BY p.rel_path, b.seq";
// The join walks pages in rel_path order and each page's blocks by seq, so no sort is needed.

// A decoded result row, before its state is read and its context found.
struct DecodedRow {
  IndexedTask task;
  std::string state_token;
};

Result<std::optional<std::string>> optional_text(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return std::optional<std::string>{};
  auto text = stmt.column_text_strict(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

Result<void> text_into(const sqlite::Statement& stmt, int index, std::string& out) {
  auto v = stmt.column_text_strict(index);
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<DecodedRow> decode_row(const sqlite::Statement& stmt) {
  DecodedRow row;
  IndexedTask& t = row.task;
  if (auto r = text_into(stmt, 0, t.rel_path); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(stmt, 1, t.title); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(stmt, 2, t.page_hash); !r) return std::unexpected(std::move(r.error()));
  auto seq = stmt.column_int_strict(3);
  if (!seq) return std::unexpected(std::move(seq.error()));
  t.seq = static_cast<std::uint32_t>(*seq);
  if (auto r = text_into(stmt, 4, row.state_token); !r) return std::unexpected(std::move(r.error()));
  if (auto r = text_into(stmt, 5, t.content); !r) return std::unexpected(std::move(r.error()));
  auto anchor = optional_text(stmt, 6);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  t.anchor_id = std::move(*anchor);
  auto depth = stmt.column_int_strict(7);
  if (!depth) return std::unexpected(std::move(depth.error()));
  t.depth = *depth;
  return row;
}

// Outside "templates/": the byte range of rel_paths that start with it ('0' follows '/').
constexpr std::string_view kOutsideTemplates = "NOT (p.rel_path >= 'templates/' AND p.rel_path < 'templates0')";

// The row with its state read; a state that is no task state gives no row.
Result<std::optional<IndexedTask>> read_list_row(const sqlite::Statement& stmt) {
  auto row = decode_row(stmt);
  if (!row) return std::unexpected(std::move(row.error()));
  const auto state = markdown::TaskState::from_token(row->state_token);
  if (!state) return std::optional<IndexedTask>{};
  row->task.state = *state;
  return std::optional<IndexedTask>{std::move(row->task)};
}

Result<TaskRows> read_rows(sqlite::Connection& conn) {
  auto stmt = conn.prepare(std::string(kTaskColumns) + std::string(kTaskFrom));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->expect_parameters(0); !r) return std::unexpected(std::move(r.error()));
  TaskRows out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = read_list_row(*stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && !is_templates_path((*row)->rel_path)) out.rows.push_back(std::move(**row));
  }
  return out;
}

// The dates of a vault's tasks, each parsed once: hundreds of thousands of tasks share a few
// hundred dates. A slot holds the last text that fell in it; any other text is parsed and kept.
class DateMemo {
 public:
  std::optional<dates::CivilDate> parse(std::string_view text) {
    if (text.size() != kWidth) return dates::parse_iso_date(text);
    // The year's last digit, the month and the day tell the dates of a few years apart.
    const auto digit = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(text[i])); };
    const std::size_t at = (digit(3) * 7919U + digit(5) * 613U + digit(6) * 131U + digit(8) * 17U + digit(9)) % kSlots;
    Slot& slot = slots_[at];
    if (!slot.filled || std::string_view(slot.text.data(), kWidth) != text) {
      std::ranges::copy(text, slot.text.begin());
      slot.date = dates::parse_iso_date(text);
      slot.filled = true;
    }
    return slot.date;
  }

 private:
  static constexpr std::size_t kWidth = 10;  // YYYY-MM-DD
  static constexpr std::size_t kSlots = 1021;
  struct Slot {
    std::array<char, kWidth> text{};
    bool filled = false;
    std::optional<dates::CivilDate> date;
  };
  std::array<Slot, kSlots> slots_{};
};

// Only a stored value within 0..4294967295.
Result<std::optional<std::uint32_t>> optional_estimate(const sqlite::Statement& stmt, int index) {
  if (stmt.column_is_null(index)) return std::optional<std::uint32_t>{};
  auto estimate = stmt.column_int_strict(index);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  if (*estimate < 0 || *estimate > std::numeric_limits<std::uint32_t>::max()) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*estimate)};
}

// The pages outside "templates/" in rel_path order, and each one's index in that order by id.
Result<std::unordered_map<std::int64_t, std::uint32_t>> read_agenda_pages(sqlite::Connection& conn,
                                                                         std::vector<std::string>& pages,
                                                                         std::vector<std::int64_t>& page_ids) {
  // Through the unique index of the paths: they come in byte order, the order of std::string.
  auto stmt = conn.prepare_cached("SELECT id, rel_path FROM pages ORDER BY rel_path");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::unordered_map<std::int64_t, std::uint32_t> index;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = stmt->column_int_strict(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto rel_path = stmt->column_text_strict(1);
    if (!rel_path) return std::unexpected(std::move(rel_path.error()));
    if (is_templates_path(*rel_path)) continue;
    index.emplace(*id, static_cast<std::uint32_t>(pages.size()));
    pages.push_back(std::move(*rel_path));
    page_ids.push_back(*id);
  }
  return index;
}

// The agenda's key statement, stepped over every task of the vault. Each column is fetched once as
// a value and read through it: a column read of the wrapper looks the column up again for its
// type, its text and its size, which over ten columns of hundreds of thousands of rows was about a
// quarter of the agenda's time.
class KeyRows {
 public:
  static Result<KeyRows> prepare(sqlite::Connection& conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(conn.handle(), sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(conn.error(rc));
    }
    return KeyRows(conn, stmt);
  }
  KeyRows(KeyRows&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  KeyRows& operator=(KeyRows&&) = delete;
  ~KeyRows() { sqlite3_finalize(stmt_); }

  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(conn_->error(rc));
  }
  Result<void> bind_range(std::int64_t first, std::int64_t last) {
    int rc = sqlite3_bind_int64(stmt_, 1, first);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt_, 2, last);
    if (rc != SQLITE_OK) return std::unexpected(conn_->error(rc));
    return {};
  }
  sqlite3_value* value(int index) const { return sqlite3_column_value(stmt_, index); }
  static sqlite::StorageType type_of(sqlite3_value* v) {
    return static_cast<sqlite::StorageType>(sqlite3_value_type(v));
  }
  static std::string_view text_of(sqlite3_value* v) {
    // The pointer first, then the size, the order SQLite gives for a value read in place.
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
    const int size = sqlite3_value_bytes(v);
    return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
  }
  Result<std::int64_t> integer(int index, sqlite3_value* v) const {
    const sqlite::StorageType type = type_of(v);
    if (type != sqlite::StorageType::Integer) return std::unexpected(not_of_type(index, type));
    return sqlite3_value_int64(v);
  }
  AppError not_of_type(int index, sqlite::StorageType type) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return sqlite::invalid_column_type_failure(index, name ? std::string_view(name) : std::string_view("?"), type);
  }
  static AppError not_text(int index) {
    return sqlite::failure(SQLITE_MISMATCH, "column " + std::to_string(index) + " does not hold text");
  }

 private:
  KeyRows(sqlite::Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
  sqlite::Connection* conn_;
  sqlite3_stmt* stmt_;
};

Result<AgendaTaskKey> decode_key(const KeyRows& rows, std::uint32_t page, DateMemo& memo) {
  AgendaTaskKey key;
  key.page = page;
  auto seq = rows.integer(1, rows.value(1));
  if (!seq) return std::unexpected(std::move(seq.error()));
  key.seq = static_cast<std::uint32_t>(*seq);
  auto depth = rows.integer(3, rows.value(3));
  if (!depth) return std::unexpected(std::move(depth.error()));
  key.depth = *depth;
  // A stored date that does not parse is absent.
  std::optional<dates::CivilDate>* dates[] = {&key.scheduled, &key.due, &key.done, &key.cancelled};
  for (int i = 0; i < 4; ++i) {
    sqlite3_value* v = rows.value(4 + i);
    const sqlite::StorageType type = KeyRows::type_of(v);
    if (type == sqlite::StorageType::Null) continue;
    if (type != sqlite::StorageType::Text) return std::unexpected(KeyRows::not_text(4 + i));
    *dates[i] = memo.parse(KeyRows::text_of(v));
  }
  sqlite3_value* marks = rows.value(8);
  const sqlite::StorageType marks_type = KeyRows::type_of(marks);
  if (marks_type == sqlite::StorageType::Integer) {
    key.close_marks = sqlite3_value_int64(marks) >= 2;
  } else if (marks_type != sqlite::StorageType::Null) {
    return std::unexpected(rows.not_of_type(8, marks_type));
  }
  return key;
}

// A JSON array of the [page id, seq] of each key, for json_each: one statement reads any number of
// task rows through the (page_id, seq) index.
std::string key_array(const AgendaKeys& keys, std::span<const AgendaTaskKey* const> shown) {
  std::string out = "[";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) out += ',';
    out += '[' + std::to_string(keys.page_ids[shown[i]->page]) + ',' + std::to_string(shown[i]->seq) + ']';
  }
  out += ']';
  return out;
}

// The pairs are taken apart once into a table of their own, then each row is found by its page and seq.
constexpr std::string_view kKeyTable =
    "WITH wanted(k, page_id, seq) AS MATERIALIZED (SELECT key, value ->> 0, value ->> 1 FROM json_each(?1)) ";

AppError block_left_index() {
  return AppError::io(IoError::with_message(IoErrorKind::Other, "a task block is no longer in the index"));
}

// A shown row's own columns (anchor, rule and estimate from column `from` on) and what its key holds.
Result<void> fill_shown_row(IndexedTask& t, const AgendaTaskKey& key, const sqlite::Statement& stmt, int from) {
  auto anchor = optional_text(stmt, from);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  t.anchor_id = std::move(*anchor);
  auto rule = optional_text(stmt, from + 1);
  if (!rule) return std::unexpected(std::move(rule.error()));
  t.rule = std::move(*rule);
  auto estimate = optional_estimate(stmt, from + 2);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  t.estimate_min = *estimate;
  t.seq = key.seq;
  t.depth = key.depth;
  t.state = key.state;
  t.scheduled = key.scheduled;
  t.due = key.due;
  t.done = key.done;
  t.cancelled = key.cancelled;
  t.enclosing_task = key.enclosing_task;
  return {};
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

Result<TaskRows> read_task_rows(sqlite::Connection& conn) { return read_rows(conn); }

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

namespace {

constexpr std::string_view kKeyColumns =
    "SELECT page_id, seq, task_state, depth, task_scheduled, task_due, task_done, task_cancelled, "
    "task_close_marks FROM blocks WHERE block_type = 'task' AND task_state IS NOT NULL";

// Steps the key statement, keeping the tasks of the listed pages. The first error fails the read.
Result<void> read_key_rows(KeyRows& stmt, const std::unordered_map<std::int64_t, std::uint32_t>& page_index,
                           std::deque<AgendaTaskKey>& out) {
  std::optional<std::int64_t> current_id;
  std::optional<std::uint32_t> current_page;  // none: a template's or an unlisted page's blocks
  auto memo = std::make_unique<DateMemo>();
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto page_id = stmt.integer(0, stmt.value(0));
    if (!page_id) return std::unexpected(std::move(page_id.error()));
    if (current_id != *page_id) {
      current_id = *page_id;
      const auto found = page_index.find(*page_id);
      current_page = found == page_index.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
    }
    if (!current_page) continue;
    sqlite3_value* token = stmt.value(2);
    if (KeyRows::type_of(token) != sqlite::StorageType::Text) return std::unexpected(KeyRows::not_text(2));
    const auto state = markdown::TaskState::from_token(KeyRows::text_of(token));
    if (!state) continue;
    auto key = decode_key(stmt, *current_page, *memo);
    if (!key) return std::unexpected(std::move(key.error()));
    key->state = *state;
    out.push_back(*key);
  }
}

// One range of page ids, inclusive at both ends, read on a connection of its own.
struct KeyRange {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  std::deque<AgendaTaskKey> rows;
};

// Ranges of about as many listed pages each, in page id order.
std::vector<KeyRange> key_ranges(std::vector<std::int64_t> ids, std::size_t parts) {
  std::ranges::sort(ids);
  std::vector<KeyRange> ranges(1);
  for (std::size_t part = 1; part < parts; ++part) {
    const std::int64_t from = ids[part * ids.size() / parts];
    if (from == ranges.back().first) continue;
    ranges.back().last = from - 1;
    ranges.push_back(KeyRange{.first = from});
  }
  return ranges;
}

Result<KeyRows> prepare_range(sqlite::Connection& conn, const KeyRange& range) {
  auto stmt = KeyRows::prepare(conn, std::string(kKeyColumns) + " AND page_id BETWEEN ?1 AND ?2 ORDER BY page_id, seq");
  if (!stmt) return stmt;
  if (auto r = stmt->bind_range(range.first, range.last); !r) return std::unexpected(std::move(r.error()));
  return stmt;
}

}  // namespace

KeyReadSplit KeyReadSplit::for_this_machine() { return KeyReadSplit{.parts = side_by_side_parts(), .from_pages = 2048}; }

Result<AgendaKeys> read_agenda_keys(sqlite::Connection& conn) {
  return read_agenda_keys(conn, KeyReadSplit::for_this_machine());
}

Result<AgendaKeys> read_agenda_keys(sqlite::Connection& conn, const KeyReadSplit& split) {
  AgendaKeys out;
  const ReadSnapshot snapshot(conn);
  auto page_index = read_agenda_pages(conn, out.pages, out.page_ids);
  if (!page_index) return std::unexpected(std::move(page_index.error()));
  // The index holds every column read, so no block row is visited. A task is named by its page
  // and seq, not its id: one column fewer over every task of the vault. A large vault's keys are
  // read in ranges of page ids side by side and joined in order.
  const auto file = file_read_alike(conn);
  std::vector<KeyRange> ranges;
  const std::size_t parts = std::min(split.parts, out.page_ids.size());
  if (file && parts > 1 && out.page_ids.size() >= split.from_pages) {
    ranges = key_ranges(out.page_ids, parts);
  } else {
    ranges.resize(1);
  }
  const auto read_range = [&](sqlite::Connection& on, std::size_t part) -> Result<void> {
    KeyRange& range = ranges[part];
    range.rows.clear();
    auto stmt = prepare_range(on, range);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return read_key_rows(*stmt, *page_index, range.rows);
  };
  if (auto r = read_parts_side_by_side(conn, file.value_or(std::filesystem::path()), ranges.size(), "tovel-agenda",
                                       read_range);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  out.rows = std::move(ranges.front().rows);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    std::ranges::move(ranges[i].rows, std::back_inserter(out.rows));
    std::deque<AgendaTaskKey>().swap(ranges[i].rows);
  }
  // The notes holding a nested task: a task at the top of its note is nested in nothing.
  std::vector<std::string> nesting_notes;
  for (const AgendaTaskKey& key : out.rows) {
    const std::string& rel_path = out.pages[key.page];
    if (key.depth != 0 && (nesting_notes.empty() || nesting_notes.back() != rel_path)) nesting_notes.push_back(rel_path);
  }
  if (nesting_notes.empty()) return out;
  // The enclosing tasks need only the nesting of those notes; the texts of contexts are read later,
  // for the notes of the rows a reply shows.
  auto outline = read_outline_shape_of(conn, nesting_notes);
  if (!outline) return std::unexpected(std::move(outline.error()));
  for (AgendaTaskKey& key : out.rows) {
    if (key.depth != 0) key.enclosing_task = enclosing_task_seq(*outline, out.pages[key.page], key.seq, key.depth);
  }
  return out;
}

Result<std::vector<std::string>> read_task_contents(sqlite::Connection& conn, const AgendaKeys& keys,
                                                    std::span<const AgendaTaskKey* const> tasks) {
  std::vector<std::string> out(tasks.size());
  if (tasks.empty()) return out;
  auto stmt = conn.prepare_cached(std::string(kKeyTable) +
                                  "SELECT j.k, b.content FROM wanted j CROSS JOIN blocks b "
                                  "ON b.page_id = j.page_id AND b.seq = j.seq");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(key_array(keys, tasks))); !r) return std::unexpected(std::move(r.error()));
  std::size_t read = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const auto at = static_cast<std::size_t>(stmt->column_int(0));
    if (auto r = text_into(*stmt, 1, out[at]); !r) return std::unexpected(std::move(r.error()));
    ++read;
  }
  if (read != tasks.size()) return std::unexpected(block_left_index());
  return out;
}

Result<std::vector<IndexedTask>> read_agenda_tasks(sqlite::Connection& conn, const AgendaKeys& keys,
                                                   std::span<const AgendaTaskKey* const> shown) {
  std::vector<IndexedTask> out(shown.size());
  if (shown.empty()) return out;
  auto stmt = conn.prepare_cached(
      std::string(kKeyTable) +
      "SELECT j.k, p.title, p.content_hash, b.content, b.anchor_id, b.task_rule, b.task_estimate_min "
      "FROM wanted j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq = j.seq CROSS JOIN pages p ON p.id = b.page_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, std::string_view(key_array(keys, shown))); !r) return std::unexpected(std::move(r.error()));
  std::size_t read = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const auto at = static_cast<std::size_t>(stmt->column_int(0));
    const AgendaTaskKey& key = *shown[at];
    IndexedTask& t = out[at];
    t.rel_path = keys.pages[key.page];
    if (auto r = text_into(*stmt, 1, t.title); !r) return std::unexpected(std::move(r.error()));
    if (auto r = text_into(*stmt, 2, t.page_hash); !r) return std::unexpected(std::move(r.error()));
    if (auto r = text_into(*stmt, 3, t.content); !r) return std::unexpected(std::move(r.error()));
    if (auto r = fill_shown_row(t, key, *stmt, 4); !r) return std::unexpected(std::move(r.error()));
    ++read;
  }
  if (read != shown.size()) return std::unexpected(block_left_index());
  return out;
}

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

Result<ContextOutline> read_agenda_outline(sqlite::Connection& conn, const AgendaKeys& keys,
                                           std::span<const IndexedTask* const> shown) {
  std::vector<OutlineBound> bounds;
  std::unordered_map<std::uint32_t, std::size_t> bound_of;  // page index → its bound
  for (const IndexedTask* row : shown) {
    const auto found = std::ranges::lower_bound(keys.pages, row->rel_path);
    if (found == keys.pages.end() || *found != row->rel_path) return std::unexpected(block_left_index());
    const auto page = static_cast<std::uint32_t>(found - keys.pages.begin());
    const auto [at, added] = bound_of.try_emplace(page, bounds.size());
    if (added) {
      bounds.push_back(OutlineBound{keys.page_ids[page], row->rel_path, row->seq, row->depth});
      continue;
    }
    OutlineBound& bound = bounds[at->second];
    bound.before_seq = std::max(bound.before_seq, row->seq);
    bound.max_depth = std::max(bound.max_depth, row->depth);
  }
  return read_context_outline_within(conn, bounds);
}

Result<AgendaShown> read_agenda_shown(sqlite::Connection& conn, const AgendaKeys& keys,
                                      std::span<const AgendaTaskKey* const> shown) {
  AgendaShown out;
  out.rows.resize(shown.size());
  if (shown.empty()) return out;
  // Each note's bound, and its rows shown by seq.
  struct Note {
    OutlineBound bound;
    std::vector<std::pair<std::uint32_t, std::size_t>> rows;  // (seq, index into `shown`)
  };
  std::vector<Note> notes;
  std::unordered_map<std::uint32_t, std::size_t> note_of;  // page index → its note
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const AgendaTaskKey& key = *shown[i];
    const auto [at, added] = note_of.try_emplace(key.page, notes.size());
    if (added) notes.push_back(Note{OutlineBound{keys.page_ids[key.page], keys.pages[key.page], key.seq, key.depth}, {}});
    Note& note = notes[at->second];
    note.bound.before_seq = std::max(note.bound.before_seq, key.seq);
    note.bound.max_depth = std::max(note.bound.max_depth, key.depth);
    note.rows.emplace_back(key.seq, i);
  }
  // A note whose rows shown are all at the top of their lists has only headings in its outline:
  // those are found through the heading index and the rows shown by page and seq, instead of a walk
  // of every block before them. Other notes walk their blocks up to their last row shown.
  std::string walked = "[";
  std::string flat = "[";
  std::string flat_rows = "[";
  for (std::size_t n = 0; n < notes.size(); ++n) {
    std::ranges::sort(notes[n].rows);
    const OutlineBound& b = notes[n].bound;
    const std::string note = std::to_string(n);
    const std::string page = std::to_string(b.page_id);
    if (b.max_depth != 0) {
      if (walked.size() > 1) walked += ',';
      walked += '[' + note + ',' + page + ',' + std::to_string(b.before_seq) + ',' + std::to_string(b.max_depth) + ',' +
                (notes[n].rows.size() > 1 ? '1' : '0') + ']';
      continue;
    }
    if (flat.size() > 1) flat += ',';
    flat += '[' + note + ',' + page + ',' + std::to_string(b.before_seq) + ']';
    for (const auto& [seq, at] : notes[n].rows) {
      if (flat_rows.size() > 1) flat_rows += ',';
      flat_rows += '[' + note + ',' + page + ',' + std::to_string(seq) + ']';
    }
  }
  walked += ']';
  flat += ']';
  flat_rows += ']';

  std::size_t read = 0;
  // Each row: a shown row is filled; an entry a context walk can reach goes to the outline, unless
  // `headings_apart` and it is a heading (those come from the heading statement).
  const auto take_rows = [&](sqlite::Statement& stmt, bool headings_apart) -> Result<void> {
    for (;;) {
      auto more = stmt.step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const Note& note = notes[static_cast<std::size_t>(stmt.column_int(0))];
      auto entry = read_outline_entry(stmt);
      if (!entry) return std::unexpected(std::move(entry.error()));
      const auto shown_at =
          std::ranges::lower_bound(note.rows, entry->seq, {}, &std::pair<std::uint32_t, std::size_t>::first);
      if (shown_at != note.rows.end() && shown_at->first == entry->seq) {
        IndexedTask& t = out.rows[shown_at->second];
        t.rel_path = note.bound.rel_path;
        t.content = entry->content;
        if (auto r = fill_shown_row(t, *shown[shown_at->second], stmt, 6); !r) return std::unexpected(std::move(r.error()));
        ++read;
      }
      if (headings_apart && entry->heading_level) continue;
      if (bound_reaches(note.bound, *entry)) out.outline[note.bound.rel_path].push_back(std::move(*entry));
    }
    return {};
  };
  constexpr std::string_view kColumns =
      "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content, b.anchor_id, b.task_rule, "
      "b.task_estimate_min";

  if (walked.size() > 2) {
    // Each note's blocks up to its last row shown, through the (page_id, seq) index: the outline
    // entries a context walk can reach and the rows shown. A note with one row shown has it last; in
    // a note with more, every task is kept and those not shown are passed over.
    auto stmt = conn.prepare_cached(
        "WITH bound(k, page_id, last_seq, max_depth, many) AS MATERIALIZED "
        "(SELECT value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4 FROM json_each(?1)) " +
        std::string(kColumns) +
        " FROM bound j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq <= j.last_seq "
        "WHERE b.seq = j.last_seq OR (j.many AND b.block_type = 'task') OR (b.block_type IN (" +
        list_block_types_sql() +
        ") AND b.depth < j.max_depth) OR (b.heading_level IS NOT NULL AND b.depth <= j.max_depth)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, std::string_view(walked)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = take_rows(*stmt, false); !r) return std::unexpected(std::move(r.error()));
  }
  if (flat.size() > 2) {
    // The headings before each note's last row shown, from the heading index alone (no heading is
    // a row shown, so the shown row's own columns are left empty), then the rows shown themselves.
    auto headings = conn.prepare_cached(
        "WITH bound(k, page_id, last_seq) AS MATERIALIZED "
        "(SELECT value ->> 0, value ->> 1, value ->> 2 FROM json_each(?1)) "
        "SELECT j.k, b.seq, b.depth, b.block_type, b.heading_level, b.content, NULL, NULL, NULL "
        "FROM bound j CROSS JOIN blocks b INDEXED BY blocks_heading ON b.page_id = j.page_id AND b.seq < j.last_seq "
        "WHERE b.heading_level IS NOT NULL AND b.depth <= 0");
    if (!headings) return std::unexpected(std::move(headings.error()));
    if (auto r = headings->bind(1, std::string_view(flat)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = take_rows(*headings, false); !r) return std::unexpected(std::move(r.error()));
    auto rows = conn.prepare_cached(
        "WITH wanted(k, page_id, seq) AS MATERIALIZED "
        "(SELECT value ->> 0, value ->> 1, value ->> 2 FROM json_each(?1)) " +
        std::string(kColumns) + " FROM wanted j CROSS JOIN blocks b ON b.page_id = j.page_id AND b.seq = j.seq");
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (auto r = rows->bind(1, std::string_view(flat_rows)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = take_rows(*rows, true); !r) return std::unexpected(std::move(r.error()));
  }
  if (read != shown.size()) return std::unexpected(block_left_index());
  // The titles and hashes of the notes, each read once.
  std::string ids = "[";
  for (std::size_t n = 0; n < notes.size(); ++n) {
    if (n > 0) ids += ',';
    ids += std::to_string(notes[n].bound.page_id);
  }
  ids += ']';
  auto pages = conn.prepare_cached(
      "SELECT j.key, p.title, p.content_hash FROM json_each(?1) j CROSS JOIN pages p ON p.id = j.value");
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (auto r = pages->bind(1, std::string_view(ids)); !r) return std::unexpected(std::move(r.error()));
  std::size_t pages_read = 0;
  for (;;) {
    auto more = pages->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const Note& note = notes[static_cast<std::size_t>(pages->column_int(0))];
    auto title = pages->column_text_strict(1);
    if (!title) return std::unexpected(std::move(title.error()));
    auto hash = pages->column_text_strict(2);
    if (!hash) return std::unexpected(std::move(hash.error()));
    for (const auto& [seq, at] : note.rows) {
      out.rows[at].title = *title;
      out.rows[at].page_hash = *hash;
    }
    ++pages_read;
  }
  if (pages_read != notes.size()) return std::unexpected(block_left_index());
  // Each note's entries in seq order, whatever order the rows came in.
  for (auto& [rel_path, entries] : out.outline) {
    if (!std::ranges::is_sorted(entries, {}, &OutlineEntry::seq)) std::ranges::sort(entries, {}, &OutlineEntry::seq);
  }
  return out;
}

std::optional<BlockContext> task_context(const ContextOutline& outline, const IndexedTask& task) {
  return dedupe_context_chain(block_context(outline, task.rel_path, task.seq, task.depth), task.title);
}

}  // namespace tovel::derived
