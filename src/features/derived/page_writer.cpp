#include "features/derived/page_writer.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "features/derived/full_text_load.hpp"

namespace tovel::derived {
namespace {

// A task's done and cancelled markers are counted as the cache migration that added the count
// counts them, so a cache filled by either answers alike.
constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (page_id, seq, depth, block_type, content, anchor_id, task_state, heading_level, "
    "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min, task_close_marks) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, CASE WHEN ?4 = 'task' THEN "
    "(length(CAST(?5 AS BLOB)) - length(CAST(replace(replace(?5, X'E29C85', ''), X'E29D8C', '') AS BLOB))) / 3 END)";

Result<void> prepare_into(sqlite::Connection& conn, sqlite::Statement& slot, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  slot = std::move(*stmt);
  return {};
}

// The row's values are bound without a copy: each statement runs and is reset before they change.
Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::string>& text) {
  if (!text) return stmt.bind_null(index);
  return stmt.bind_unowned(index, *text);
}

Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::string_view>& text) {
  if (!text) return stmt.bind_null(index);
  return stmt.bind_unowned(index, *text);
}

Result<void> bind_opt(sqlite::Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  if (!value) return stmt.bind_null(index);
  return stmt.bind(index, *value);
}

// Runs a statement to its end and leaves it ready for the next use.
Result<void> run_once(sqlite::Statement& stmt) {
  auto r = stmt.run();
  (void)stmt.reset();
  return r;
}

}  // namespace

Result<PageWriter> PageWriter::prepare(sqlite::Connection& conn) {
  PageWriter w(conn);
  const std::pair<sqlite::Statement*, std::string_view> statements[] = {
      {&w.find_page_, "SELECT id FROM pages WHERE rel_path = ?1"},
      {&w.page_blocks_, "SELECT id, content FROM blocks WHERE page_id = ?1"},
      {&w.fts_forget_, "INSERT INTO blocks_fts(blocks_fts, rowid, content) VALUES('delete', ?1, ?2)"},
      {&w.delete_links_, "DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id = ?1)"},
      {&w.delete_blocks_, "DELETE FROM blocks WHERE page_id = ?1"},
      {&w.delete_page_, "DELETE FROM pages WHERE id = ?1"},
      {&w.delete_view_state_, "DELETE FROM view_state WHERE path = ?1"},
      {&w.insert_page_, "INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)"},
      {&w.insert_block_, kInsertBlock},
      {&w.insert_fts_, "INSERT INTO blocks_fts (rowid, content) VALUES (?1, ?2)"},
      {&w.insert_link_, "INSERT INTO links (source_block_id, target, kind, display, anchor) VALUES (?1, ?2, ?3, ?4, ?5)"},
  };
  for (const auto& [slot, sql] : statements) {
    if (auto r = prepare_into(conn, *slot, sql); !r) return std::unexpected(std::move(r.error()));
  }
  return w;
}

Result<void> PageWriter::unindex_page(std::string_view rel_path) {
  if (auto r = find_page_.bind(1, rel_path); !r) return r;
  auto found = find_page_.step();
  if (!found) {
    (void)find_page_.reset();
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    (void)find_page_.reset();
    return {};
  }
  const std::int64_t page_id = find_page_.column_int(0);
  (void)find_page_.reset();

  // Collected first: an external-content table forgets a row only when given the text it indexed.
  std::vector<std::pair<std::int64_t, std::string>> blocks;
  if (auto r = page_blocks_.bind(1, page_id); !r) return r;
  for (;;) {
    auto row = page_blocks_.step();
    if (!row) {
      (void)page_blocks_.reset();
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) break;
    blocks.emplace_back(page_blocks_.column_int(0), page_blocks_.column_text(1));
  }
  (void)page_blocks_.reset();
  for (const auto& [id, content] : blocks) {
    Result<void> r = fts_forget_.bind(1, id);
    if (r) r = fts_forget_.bind(2, std::string_view(content));
    if (r) r = run_once(fts_forget_);
    if (!r) return r;
  }
  for (sqlite::Statement* stmt : {&delete_links_, &delete_blocks_, &delete_page_}) {
    Result<void> r = stmt->bind(1, page_id);
    if (r) r = run_once(*stmt);
    if (!r) return r;
  }
  return {};
}

Result<void> PageWriter::forget_page(std::string_view rel_path) {
  if (auto r = unindex_page(rel_path); !r) return r;
  if (auto r = delete_view_state_.bind(1, rel_path); !r) return r;
  return run_once(delete_view_state_);
}

Result<void> PageWriter::insert_block(std::int64_t page_id, std::int64_t seq, const BlockRow& block) {
  sqlite::Statement& s = insert_block_;
  Result<void> r = s.bind(1, page_id);
  if (r) r = s.bind(2, seq);
  if (r) r = s.bind(3, block.depth);
  if (r) r = s.bind_unowned(4, block.block_type);
  if (r) r = s.bind_unowned(5, block.content);
  if (r) r = bind_opt(s, 6, block.anchor_id);
  if (r) r = bind_opt(s, 7, block.task_state);
  if (r) r = bind_opt(s, 8, block.heading_level);
  if (r) r = bind_opt(s, 9, block.task.scheduled);
  if (r) r = bind_opt(s, 10, block.task.due);
  if (r) r = bind_opt(s, 11, block.task.done);
  if (r) r = bind_opt(s, 12, block.task.cancelled);
  if (r) r = bind_opt(s, 13, block.task.rule);
  if (r) r = bind_opt(s, 14, block.task.estimate_min);
  if (r) r = run_once(s);
  if (!r) return r;
  const std::int64_t block_id = sqlite3_last_insert_rowid(conn_->handle());

  if (collecting_ids_) {
    deferred_ids_.push_back(block_id);
  } else {
    r = insert_fts_.bind(1, block_id);
    if (r) r = insert_fts_.bind_unowned(2, block.content);
    if (r) r = run_once(insert_fts_);
    if (!r) return r;
  }

  for (const auto& link : block.links) {
    r = insert_link_.bind(1, block_id);
    if (r) r = insert_link_.bind_unowned(2, link.target);
    if (r) r = insert_link_.bind_unowned(3, link.kind);
    if (r) r = insert_link_.bind_unowned(4, link.display);
    if (r) r = bind_opt(insert_link_, 5, link.anchor);
    if (r) r = run_once(insert_link_);
    if (!r) return r;
  }
  return {};
}

Result<void> PageWriter::write_page(const PageRows& page) {
  if (auto r = unindex_page(page.rel_path); !r) return r;
  return insert_page(page);
}

Result<void> PageWriter::insert_page(PageRows&& page) {
  if (full_text_ == nullptr) return insert_page(std::as_const(page));
  deferred_ids_.clear();
  collecting_ids_ = true;
  auto inserted = insert_page(std::as_const(page));
  collecting_ids_ = false;
  if (!inserted) return inserted;
  // The load's thread takes the texts and frees the rows, off this thread.
  full_text_->add_page(std::move(deferred_ids_), std::move(page));
  deferred_ids_ = {};
  return {};
}

Result<void> PageWriter::insert_page(const PageRows& page) {
  Result<void> r = insert_page_.bind_unowned(1, page.rel_path);
  if (r) r = insert_page_.bind_unowned(2, page.title);
  if (r) r = insert_page_.bind_unowned(3, page.content_hash);
  if (r) r = run_once(insert_page_);
  if (!r) return r;
  const std::int64_t page_id = sqlite3_last_insert_rowid(conn_->handle());
  for (std::size_t seq = 0; seq < page.blocks.size(); ++seq) {
    if (auto b = insert_block(page_id, static_cast<std::int64_t>(seq), page.blocks[seq]); !b) return b;
  }
  return {};
}

Result<void> PageWriter::index_page(std::string_view rel_path, std::string_view text) {
  return write_page(page_rows(rel_path, text));
}

Result<void> index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->index_page(rel_path, text);
}

Result<void> unindex_page(sqlite::Connection& conn, std::string_view rel_path) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->unindex_page(rel_path);
}

Result<void> delete_view_state_of(sqlite::Connection& conn, std::string_view rel_path) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->forget_page(rel_path);
}

}  // namespace tovel::derived
