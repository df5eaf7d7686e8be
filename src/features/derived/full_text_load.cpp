#include "features/derived/full_text_load.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "features/derived/search_letter_classes.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTable = "blocks_fts";
constexpr std::string_view kSchema = "fts_load";
constexpr std::size_t kBatchPages = 128;
constexpr std::size_t kQueuedBatches = 256;  // the writer waits beyond this
constexpr std::size_t kMaxShards = 4;
// Pending text a shard holds before it writes a segment; it never merges until its end.
constexpr std::int64_t kShardPendingBytes = 32 * 1024 * 1024;

// FTS5's storage, as the library versions this was written against lay it out: the averages and
// structure records under fixed rowids, a segment's pages under rowids that begin with its number
// (31 page bits, 5 height bits and a doclist-index bit below it), at most 64 levels.
constexpr std::int64_t kAveragesRow = 1;
constexpr std::int64_t kStructureRow = 10;
constexpr int kSegmentShift = 37;
constexpr std::uint64_t kMaxLevels = 64;
constexpr std::uint64_t kMaxSegmentId = 65536;
constexpr std::size_t kFirstSplicedLevel = 5;
// Fewer than the four segments that start a merge of a level. Few levels also keep the merge
// work each save may do small: FTS5 scales it by the number of levels.
constexpr std::size_t kSegmentsPerSplicedLevel = 3;

// The layout above is read only from the versions it was checked against; other versions load
// on one thread and move the index in whole.
bool splices_storage() {
  const int version = sqlite3_libversion_number();
  return version >= 3040000 && version < 3044000;
}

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

// Created empty and owner-only before SQLite opens it: it holds note text.
Result<void> create_private_file(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail<void>(AppError::io_errno(errno));
  ::close(fd);
  return {};
}

std::atomic<std::size_t> shards_for_tests{0};
std::atomic<std::int64_t> pending_bytes_for_tests{0};

// The shards whose indexes are built side by side: one on a small machine, where the single
// scratch index is moved in as it is.
std::size_t shard_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  if (!splices_storage()) return 1;
  if (const std::size_t chosen = shards_for_tests.load(); chosen != 0) return std::min(chosen, kMaxShards);
  return std::clamp<std::size_t>(hw / 4, 1, kMaxShards);
}

std::string schema_name(std::size_t shard) { return std::string(kSchema) + std::to_string(shard); }

// SQLite's variable-length integers, as FTS5 stores them in its records.
bool get_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
  value = 0;
  for (int k = 0; k < 9; ++k) {
    if (at >= bytes.size()) return false;
    const auto c = static_cast<unsigned char>(bytes[at++]);
    if (k == 8) {
      value = (value << 8) | c;
      return true;
    }
    value = (value << 7) | (c & 0x7f);
    if ((c & 0x80) == 0) return true;
  }
  return true;
}

void put_varint(std::string& out, std::uint64_t value) {
  unsigned char buf[9];
  if ((value >> 56) != 0) {
    buf[8] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
    for (int i = 7; i >= 0; --i) {
      buf[i] = static_cast<unsigned char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out.append(reinterpret_cast<const char*>(buf), 9);
    return;
  }
  int n = 0;
  do {
    buf[n++] = static_cast<unsigned char>((value & 0x7f) | 0x80);
    value >>= 7;
  } while (value != 0);
  buf[0] &= 0x7f;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i]));
}

struct Segment {
  std::uint64_t id = 0;
  std::uint64_t first_page = 0;
  std::uint64_t last_page = 0;
};

// A shard's structure record: every segment it holds, and the pages its writes counted. Nothing
// when the record is not laid out as expected, or a merge is still under way in it.
struct ShardStructure {
  std::vector<Segment> segments;
  std::uint64_t writes = 0;
};

std::optional<ShardStructure> parse_structure(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::size_t at = 4;  // the cookie
  std::uint64_t levels = 0, count = 0;
  ShardStructure out;
  if (!get_varint(bytes, at, levels) || !get_varint(bytes, at, count) || !get_varint(bytes, at, out.writes)) {
    return std::nullopt;
  }
  if (levels > kMaxLevels) return std::nullopt;
  for (std::uint64_t level = 0; level < levels; ++level) {
    std::uint64_t merging = 0, here = 0;
    if (!get_varint(bytes, at, merging) || !get_varint(bytes, at, here) || merging != 0 || here > count) {
      return std::nullopt;
    }
    for (std::uint64_t i = 0; i < here; ++i) {
      Segment seg;
      if (!get_varint(bytes, at, seg.id) || !get_varint(bytes, at, seg.first_page) ||
          !get_varint(bytes, at, seg.last_page)) {
        return std::nullopt;
      }
      if (seg.id == 0 || seg.id >= kMaxSegmentId || seg.first_page > seg.last_page) return std::nullopt;
      out.segments.push_back(seg);
    }
  }
  if (at != bytes.size() || out.segments.size() != count) return std::nullopt;
  return out;
}

// The averages record: the row count, then each column's token total.
std::optional<std::vector<std::uint64_t>> parse_totals(std::string_view bytes) {
  std::vector<std::uint64_t> totals;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t v = 0;
    if (!get_varint(bytes, at, v)) return std::nullopt;
    totals.push_back(v);
  }
  return totals;
}

Result<std::optional<std::string>> record(sqlite::Connection& conn, const std::string& schema, std::int64_t id) {
  auto stmt = conn.prepare("SELECT block FROM " + schema + "." + std::string(kTable) + "_data WHERE id = ?1");
  if (!stmt) return fail<std::optional<std::string>>(std::move(stmt.error()));
  if (auto r = stmt->bind(1, id); !r) return fail<std::optional<std::string>>(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return fail<std::optional<std::string>>(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_blob(0));
}

Result<void> run_with(sqlite::Connection& conn, const std::string& sql, std::initializer_list<std::int64_t> values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail<void>(std::move(stmt.error()));
  int at = 1;
  for (const std::int64_t v : values) {
    if (auto r = stmt->bind(at++, v); !r) return r;
  }
  return stmt->run();
}

// A run of the load's rows that one shard indexed: the ids from `first` up to the next run's first.
struct SizeRun {
  std::size_t shard = 0;
  std::int64_t first = 0;
};

// The per-row sizes, appended run after run in id order: no merge of the shards' tables, whose
// rows interleave in long runs. When the rows copied are not every shard's (the runs were not
// recorded as the rows were indexed), the tables are merged by id instead.
Result<void> copy_sizes(sqlite::Connection& conn, std::size_t shards, const std::vector<SizeRun>& runs) {
  const std::string docsize = std::string(kTable) + "_docsize";
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < shards; ++i) {
    auto count = conn.prepare("SELECT count(*) FROM " + schema_name(i) + "." + docsize);
    if (!count) return fail<void>(std::move(count.error()));
    auto row = count->step();
    if (!row) return fail<void>(std::move(row.error()));
    if (*row) expected += count->column_int(0);
  }
  std::int64_t copied = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::int64_t end = r + 1 < runs.size() ? runs[r + 1].first : std::numeric_limits<std::int64_t>::max();
    const std::int64_t first = r == 0 ? std::numeric_limits<std::int64_t>::min() : runs[r].first;
    if (auto c = run_with(conn,
                          "INSERT INTO main." + docsize + " SELECT * FROM " + schema_name(runs[r].shard) + "." +
                              docsize + " WHERE id >= ?1 AND id < ?2",
                          {first, end});
        !c) {
      return c;
    }
    copied += sqlite3_changes64(conn.handle());
  }
  if (copied == expected) return {};
  std::string sizes = "DELETE FROM main." + docsize + "; INSERT INTO main." + docsize + " SELECT * FROM (";
  for (std::size_t i = 0; i < shards; ++i) {
    sizes += (i == 0 ? "SELECT * FROM " : " UNION ALL SELECT * FROM ") + schema_name(i) + "." + docsize;
  }
  sizes += " ORDER BY 1)";
  return conn.exec(sizes);
}

// Moves the shards' indexes into main's tables as one index: each shard's segments are renumbered
// into a range of their own (their rows hold no other trace of their number), the per-row sizes
// are unioned, the totals summed, and a structure record lists every segment, a few to a level,
// above those a save's merges reach for a long time, so that no save merges them.
// When a shard's records are not laid out as expected, the index is built again from the blocks.
Result<void> splice_shards(sqlite::Connection& conn, std::size_t shards, const std::vector<SizeRun>& runs) {
  const std::string base = std::string(kTable);
  std::vector<ShardStructure> structures;
  std::vector<std::uint64_t> totals;
  bool understood = true;
  for (std::size_t i = 0; i < shards && understood; ++i) {
    auto structure = record(conn, schema_name(i), kStructureRow);
    if (!structure) return fail<void>(std::move(structure.error()));
    auto averages = record(conn, schema_name(i), kAveragesRow);
    if (!averages) return fail<void>(std::move(averages.error()));
    std::optional<ShardStructure> parsed = *structure ? parse_structure(**structure) : std::nullopt;
    std::optional<std::vector<std::uint64_t>> counted =
        *averages ? parse_totals(**averages) : std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>());
    if (!parsed || !counted) {
      understood = false;
      break;
    }
    if (totals.size() < counted->size()) totals.resize(counted->size(), 0);
    for (std::size_t c = 0; c < counted->size(); ++c) totals[c] += (*counted)[c];
    structures.push_back(std::move(*parsed));
  }
  std::size_t segments = 0;
  for (const auto& s : structures) segments += s.segments.size();
  if (!understood || kFirstSplicedLevel + segments > kMaxLevels || segments >= kMaxSegmentId) {
    return conn.exec("INSERT INTO " + base + "(" + base + ") VALUES('delete-all'); INSERT INTO " + base + "(" + base +
                     ") VALUES('rebuild')");
  }

  auto cookie_record = record(conn, "main", kStructureRow);
  if (!cookie_record) return fail<void>(std::move(cookie_record.error()));
  std::string structure;
  if (*cookie_record && (*cookie_record)->size() >= 4) {
    structure = (*cookie_record)->substr(0, 4);
  } else {
    structure.assign(4, '\0');
  }
  if (auto r = conn.exec("DELETE FROM main." + base + "_data; DELETE FROM main." + base + "_idx; DELETE FROM main." +
                         base + "_docsize");
      !r) {
    return r;
  }
  std::uint64_t next_id = 1, writes = 0;
  std::vector<Segment> placed;
  for (std::size_t i = 0; i < structures.size(); ++i) {
    const std::string schema = schema_name(i);
    writes += structures[i].writes;
    for (const Segment& seg : structures[i].segments) {
      const std::uint64_t id = next_id++;
      const auto from = static_cast<std::int64_t>(seg.id << kSegmentShift);
      const auto to = static_cast<std::int64_t>((seg.id + 1) << kSegmentShift);
      const auto shift = static_cast<std::int64_t>(id << kSegmentShift) - from;
      if (auto r = run_with(conn,
                            "INSERT INTO main." + base + "_data (id, block) SELECT id + ?1, block FROM " + schema + "." +
                                base + "_data WHERE id >= ?2 AND id < ?3",
                            {shift, from, to});
          !r) {
        return r;
      }
      if (auto r = run_with(conn,
                            "INSERT INTO main." + base + "_idx (segid, term, pgno) SELECT ?1, term, pgno FROM " + schema +
                                "." + base + "_idx WHERE segid = ?2",
                            {static_cast<std::int64_t>(id), static_cast<std::int64_t>(seg.id)});
          !r) {
        return r;
      }
      placed.push_back(Segment{id, seg.first_page, seg.last_page});
    }
  }
  if (auto r = copy_sizes(conn, shards, runs); !r) return r;

  std::string averages;
  for (const std::uint64_t v : totals) put_varint(averages, v);
  const std::size_t spliced_levels = (placed.size() + kSegmentsPerSplicedLevel - 1) / kSegmentsPerSplicedLevel;
  const std::size_t levels = placed.empty() ? 0 : kFirstSplicedLevel + spliced_levels;
  put_varint(structure, levels);
  put_varint(structure, placed.size());
  put_varint(structure, writes);
  for (std::size_t level = 0; level < levels; ++level) {
    put_varint(structure, 0);  // no merge under way
    const std::size_t first = level < kFirstSplicedLevel ? placed.size()
                                                         : (level - kFirstSplicedLevel) * kSegmentsPerSplicedLevel;
    const std::size_t end = std::min(placed.size(), first + kSegmentsPerSplicedLevel);
    put_varint(structure, end > first ? end - first : 0);
    for (std::size_t i = first; i < end; ++i) {
      put_varint(structure, placed[i].id);
      put_varint(structure, placed[i].first_page);
      put_varint(structure, placed[i].last_page);
    }
  }
  auto put = conn.prepare("INSERT INTO main." + base + "_data (id, block) VALUES (?1, ?2)");
  if (!put) return fail<void>(std::move(put.error()));
  Result<void> r;
  // No totals when no shard held a row: the table reads a missing record as zeros.
  for (const auto& [id, bytes] : {std::pair{kAveragesRow, &averages}, std::pair{kStructureRow, &structure}}) {
    if (!r || bytes->empty()) continue;
    r = put->bind(1, id);
    if (r) r = put->bind_blob(2, std::string_view(*bytes));
    if (r) r = put->run();
    (void)put->reset();
  }
  return r;
}

}  // namespace

// A scratch file with its own connection and the thread that fills it.
struct Shard {
  std::filesystem::path path;
  sqlite::Connection scratch;
  std::thread thread;
  Result<void> outcome;  // the thread's; written before it ends
  LetterClassBuilder letters;  // of the rows this shard indexed
  LetterSplit split;           // of the row being indexed, filled by the table's tokenizer
};

struct FullTextLoad::Shared {
  std::vector<Shard> shards;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;
  std::deque<Batch> queue;
  Batch filling;
  // Per batch, in the order queued: its first block id (0 for none) and the shard that took it.
  std::vector<std::int64_t> batch_first;
  std::vector<std::size_t> batch_shard;
  bool closed = false;
  sqlite::Connection* attached_to = nullptr;  // the connection the scratch files are attached to
  std::size_t attached = 0;

  void run(Shard& shard);
};

void FullTextLoad::Shared::run(Shard& shard) {
  set_current_thread_name("tovel-index-fts");
  sqlite::Connection& scratch = shard.scratch;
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
      batch_shard.push_back(static_cast<std::size_t>(&shard - shards.data()));
    }
    room.notify_one();
    // After a failure the rest is drained unread, so that the writer never waits on a full queue.
    for (const auto& page : batch) {
      const std::size_t n = std::min(page.ids.size(), page.rows.blocks.size());
      for (std::size_t i = 0; i < n && r; ++i) {
        shard.split = {};
        r = insert->bind(1, page.ids[i]);
        if (r) r = insert->bind_unowned(2, page.rows.blocks[i].content);
        if (r) r = insert->run();
        (void)insert->reset();
        if (r) shard.letters.add(page.ids[i], shard.split);
      }
    }
  }
  if (r) r = scratch.exec("COMMIT");
  // Several shards are spliced into one index: each leaves a single segment for it.
  if (r && shards.size() > 1) r = scratch.exec("INSERT INTO " + std::string(kTable) + "(" + std::string(kTable) + ") VALUES('optimize')");
  if (insert) *insert = sqlite::Statement();
  scratch.close();
  std::lock_guard lock(mutex);
  shard.outcome = std::move(r);
}

FullTextLoad::FullTextLoad(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::filesystem::path FullTextLoad::scratch_path(const std::filesystem::path& database) {
  return std::filesystem::path(database.native() + "-fts-load");
}

namespace {

std::filesystem::path shard_path(const std::filesystem::path& database, std::size_t shard) {
  const auto first = FullTextLoad::scratch_path(database);
  return shard == 0 ? first : std::filesystem::path(first.native() + "-" + std::to_string(shard + 1));
}

}  // namespace

Result<std::unique_ptr<FullTextLoad>> FullTextLoad::start(sqlite::Connection& conn) {
  const auto file = conn.file();
  if (!file) return std::unique_ptr<FullTextLoad>();
  auto declaration = table_declaration(conn);
  if (!declaration) return fail<std::unique_ptr<FullTextLoad>>(std::move(declaration.error()));
  auto shared = std::make_unique<Shared>();
  // Leftovers of a load that a crash cut short, with however many shards it had.
  for (std::size_t i = 0; i < kMaxShards; ++i) ::unlink(shard_path(*file, i).c_str());
  shared->shards = std::vector<Shard>(shard_count());
  for (std::size_t i = 0; i < shared->shards.size(); ++i) shared->shards[i].path = shard_path(*file, i);
  auto load = std::unique_ptr<FullTextLoad>(new FullTextLoad(std::move(shared)));
  Shared& s = *load->shared_;
  std::string setup = "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; " + *declaration + ";";
  // A shard ends with one merge of everything it holds: merging along the way would only be
  // undone by it, and larger flushes leave fewer segments for it to read.
  if (s.shards.size() > 1) {
    setup += " INSERT INTO " + std::string(kTable) + "(" + std::string(kTable) + ", rank) VALUES('automerge', 0);";
    setup += " INSERT INTO " + std::string(kTable) + "(" + std::string(kTable) + ", rank) VALUES('hashsize', " +
             std::to_string(pending_bytes_for_tests.load() != 0 ? pending_bytes_for_tests.load() : kShardPendingBytes) +
             ");";
  }
  for (auto& shard : s.shards) {
    if (auto r = create_private_file(shard.path); !r) return fail<std::unique_ptr<FullTextLoad>>(std::move(r.error()));
    auto opened = sqlite::Connection::open(shard.path, sqlite::kOpenReadWriteCreate);
    if (!opened) return fail<std::unique_ptr<FullTextLoad>>(std::move(opened.error()));
    shard.scratch = std::move(*opened);
    if (auto r = split_letters_while_indexing(shard.scratch, &shard.split); !r) {
      return fail<std::unique_ptr<FullTextLoad>>(std::move(r.error()));
    }
    // A scratch file that a crash leaves behind is never read: the next load starts it afresh.
    if (auto r = shard.scratch.exec(setup); !r) return fail<std::unique_ptr<FullTextLoad>>(std::move(r.error()));
  }
  for (auto& shard : s.shards) shard.thread = std::thread([&s, &shard] { s.run(shard); });
  return load;
}

namespace {

std::int64_t first_id(const Batch& batch) {
  for (const auto& page : batch) {
    if (!page.ids.empty() && !page.rows.blocks.empty()) return page.ids.front();
  }
  return 0;
}

// The runs of consecutive batches that one shard took, each from its first row's id.
std::vector<SizeRun> size_runs(const std::vector<std::int64_t>& first, const std::vector<std::size_t>& shard) {
  std::vector<SizeRun> runs;
  for (std::size_t b = 0; b < first.size() && b < shard.size(); ++b) {
    if (first[b] == 0) continue;
    if (runs.empty() || runs.back().shard != shard[b]) runs.push_back(SizeRun{shard[b], first[b]});
  }
  return runs;
}

}  // namespace

void FullTextLoad::add_page(std::vector<std::int64_t> block_ids, PageRows page) {
  Shared& s = *shared_;
  s.filling.push_back(Page{std::move(block_ids), std::move(page)});
  if (s.filling.size() < kBatchPages) return;
  {
    std::unique_lock lock(s.mutex);
    s.room.wait(lock, [&] { return s.queue.size() < kQueuedBatches; });
    s.batch_first.push_back(first_id(s.filling));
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
    if (!s.filling.empty()) {
      s.batch_first.push_back(first_id(s.filling));
      s.queue.push_back(std::move(s.filling));
    }
    s.filling = Batch();
    s.closed = true;
  }
  s.wake.notify_all();
  for (auto& shard : s.shards) {
    if (shard.thread.joinable()) shard.thread.join();
  }
}

Result<void> FullTextLoad::finish(sqlite::Connection& conn) {
  stop();
  Shared& s = *shared_;
  for (auto& shard : s.shards) {
    if (!shard.outcome) return shard.outcome;
  }
  auto tables = storage_tables(conn);
  if (!tables) return fail<void>(std::move(tables.error()));
  s.attached_to = &conn;
  for (std::size_t i = 0; i < s.shards.size(); ++i) {
    auto attach = conn.prepare("ATTACH ?1 AS " + schema_name(i));
    if (!attach) return fail<void>(std::move(attach.error()));
    if (auto r = attach->bind(1, std::string_view(s.shards[i].path.native())); !r) return r;
    if (auto r = attach->run(); !r) return r;
    s.attached = i + 1;
  }
  if (s.shards.size() > 1) return splice_shards(conn, s.shards.size(), size_runs(s.batch_first, s.batch_shard));
  for (const auto& name : *tables) {
    if (auto r = conn.exec("DELETE FROM main." + name + "; INSERT INTO main." + name + " SELECT * FROM " +
                           schema_name(0) + "." + name);
        !r) {
      return r;
    }
  }
  return {};
}

LetterClassBuilder FullTextLoad::take_letter_classes() {
  LetterClassBuilder all;
  for (auto& shard : shared_->shards) all.merge(std::move(shard.letters));
  return all;
}

Result<void> FullTextLoad::close() {
  Shared& s = *shared_;
  Result<void> r;
  if (s.attached_to != nullptr) {
    for (std::size_t i = 0; i < s.attached && r; ++i) r = s.attached_to->exec("DETACH " + schema_name(i));
    if (r) r = reload_full_text_structure(*s.attached_to);
    s.attached_to = nullptr;
    s.attached = 0;
  }
  for (const auto& shard : s.shards) ::unlink(shard.path.c_str());
  return r;
}

FullTextLoad::~FullTextLoad() {
  stop();
  (void)close();
}

void set_full_text_load_for_tests(std::size_t shards, std::int64_t pending_bytes) {
  shards_for_tests.store(shards);
  pending_bytes_for_tests.store(pending_bytes);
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
