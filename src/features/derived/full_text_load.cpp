#include "features/derived/full_text_load.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/runtime/threads.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTable = "blocks_fts";
constexpr std::string_view kSchema = "fts_load";
constexpr std::size_t kBatchPages = 128;
constexpr std::size_t kQueuedBatches = 256;  // the writer waits beyond this

struct Page {
  std::vector<std::int64_t> ids;
  PageRows rows;
};
using Batch = std::vector<Page>;

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

// The table's own declaration, so that the scratch index tokenizes exactly as cache.db's does.
Result<std::string> table_declaration(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return fail<std::string>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, kTable); !r) return fail<std::string>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::string>(std::move(row.error()));
  if (!*row) return fail<std::string>(sqlite::failure(sqlite::kError, "no full-text table to load"));
  return stmt->column_text(0);
}

// The storage tables FTS5 keeps for the table, as cache.db has them.
Result<std::vector<std::string>> storage_tables(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT name FROM main.sqlite_master WHERE type = 'table' AND name IN (?1, ?2, ?3) ORDER BY name");
  if (!stmt) return fail<std::vector<std::string>>(std::move(stmt.error()));
  const std::string base(kTable);
  const std::string data = base + "_data", idx = base + "_idx", docsize = base + "_docsize";
  Result<void> r = stmt->bind(1, std::string_view(data));
  if (r) r = stmt->bind(2, std::string_view(idx));
  if (r) r = stmt->bind(3, std::string_view(docsize));
  if (!r) return fail<std::vector<std::string>>(std::move(r.error()));
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<std::vector<std::string>>(std::move(row.error()));
    if (!*row) return names;
    names.push_back(stmt->column_text(0));
  }
}

std::optional<std::filesystem::path> database_file(sqlite::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::filesystem::path(name);
}

// Created empty and owner-only before SQLite opens it: it holds note text.
Result<void> create_private_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail<void>(AppError::io_errno(errno));
  ::close(fd);
  return {};
}

}  // namespace

struct FullTextLoad::Shared {
  std::filesystem::path path;
  sqlite::Connection scratch;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;
  std::deque<Batch> queue;
  Batch filling;
  bool closed = false;
  Result<void> outcome;  // the thread's; written before it ends
  sqlite::Connection* attached_to = nullptr;  // the connection the scratch file is attached to

  void run();
};

void FullTextLoad::Shared::run() {
  set_current_thread_name("tovel-index-fts");
  auto insert = scratch.prepare("INSERT INTO " + std::string(kTable) + " (rowid, content) VALUES (?1, ?2)");
  Result<void> r = insert ? Result<void>() : fail<void>(std::move(insert.error()));
  if (r) r = scratch.exec("BEGIN");
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) break;
      batch = std::move(queue.front());
      queue.pop_front();
    }
    room.notify_one();
    // After a failure the rest is drained unread, so that the writer never waits on a full queue.
    for (const auto& page : batch) {
      const std::size_t n = std::min(page.ids.size(), page.rows.blocks.size());
      for (std::size_t i = 0; i < n && r; ++i) {
        r = insert->bind(1, page.ids[i]);
        if (r) r = insert->bind_unowned(2, page.rows.blocks[i].content);
        if (r) r = insert->run();
        (void)insert->reset();
      }
    }
  }
  if (r) r = scratch.exec("COMMIT");
  if (insert) *insert = sqlite::Statement();
  scratch.close();
  std::lock_guard lock(mutex);
  outcome = std::move(r);
}

FullTextLoad::FullTextLoad(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::filesystem::path FullTextLoad::scratch_path(const std::filesystem::path& database) {
  return std::filesystem::path(database.native() + "-fts-load");
}

Result<std::unique_ptr<FullTextLoad>> FullTextLoad::start(sqlite::Connection& conn) {
  const auto file = database_file(conn);
  if (!file) return std::unique_ptr<FullTextLoad>();
  auto declaration = table_declaration(conn);
  if (!declaration) return fail<std::unique_ptr<FullTextLoad>>(std::move(declaration.error()));
  auto shared = std::make_unique<Shared>();
  shared->path = scratch_path(*file);
  if (auto r = create_private_file(shared->path); !r) return fail<std::unique_ptr<FullTextLoad>>(std::move(r.error()));
  auto load = std::unique_ptr<FullTextLoad>(new FullTextLoad(std::move(shared)));
  Shared& s = *load->shared_;
  auto opened = sqlite::Connection::open(s.path, sqlite::kOpenReadWriteCreate);
  if (!opened) return fail<std::unique_ptr<FullTextLoad>>(std::move(opened.error()));
  s.scratch = std::move(*opened);
  // A scratch file that a crash leaves behind is never read: the next load starts it afresh.
  if (auto r = s.scratch.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; " + *declaration); !r) {
    return fail<std::unique_ptr<FullTextLoad>>(std::move(r.error()));
  }
  s.thread = std::thread([&s] { s.run(); });
  return load;
}

void FullTextLoad::add_page(std::vector<std::int64_t> block_ids, PageRows page) {
  Shared& s = *shared_;
  s.filling.push_back(Page{std::move(block_ids), std::move(page)});
  if (s.filling.size() < kBatchPages) return;
  {
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.queue.size() < kQueuedBatches; });
    s.queue.push_back(std::move(s.filling));
  }
  s.filling = Batch();
  s.filling.reserve(kBatchPages);
  s.wake.notify_one();
}

void FullTextLoad::stop() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.filling.empty()) s.queue.push_back(std::move(s.filling));
    s.filling = Batch();
    s.closed = true;
  }
  s.wake.notify_one();
  if (s.thread.joinable()) s.thread.join();
}

Result<void> FullTextLoad::finish(sqlite::Connection& conn) {
  stop();
  Shared& s = *shared_;
  if (!s.outcome) return s.outcome;
  auto tables = storage_tables(conn);
  if (!tables) return fail<void>(std::move(tables.error()));
  {
    auto attach = conn.prepare("ATTACH ?1 AS " + std::string(kSchema));
    if (!attach) return fail<void>(std::move(attach.error()));
    if (auto r = attach->bind(1, std::string_view(s.path.native())); !r) return r;
    if (auto r = attach->run(); !r) return r;
  }
  s.attached_to = &conn;
  for (const auto& name : *tables) {
    if (auto r = conn.exec("DELETE FROM main." + name + "; INSERT INTO main." + name + " SELECT * FROM " +
                           std::string(kSchema) + "." + name);
        !r) {
      return r;
    }
  }
  return {};
}

Result<void> FullTextLoad::close() {
  Shared& s = *shared_;
  Result<void> r;
  if (s.attached_to != nullptr) {
    r = s.attached_to->exec("DETACH " + std::string(kSchema));
    if (r) r = reload_full_text_structure(*s.attached_to);
    s.attached_to = nullptr;
  }
  ::unlink(s.path.c_str());
  return r;
}

FullTextLoad::~FullTextLoad() {
  stop();
  (void)close();
}

Result<void> reload_full_text_structure(sqlite::Connection& conn) {
  // A write to the table that is rolled back drops the connection's cached structure.
  if (auto r = conn.exec("BEGIN"); !r) return r;
  auto written = conn.exec("INSERT INTO " + std::string(kTable) + " (" + std::string(kTable) +
                           ", rank) VALUES ('automerge', 4)");
  auto rolled = conn.exec("ROLLBACK");
  if (!written) return written;
  return rolled;
}

}  // namespace tovel::derived
