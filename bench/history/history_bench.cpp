// The cost of page history on the note write path and of its retention pass,
// on a real disk (the system temporary folder), with coordinates drawn from a
// real account.db. Each benchmark reports the median of its runs ("median_us").
//
//   ChangedSave/0 vs /1        a changed save of a 100 KB note, history off / on (goal: at most 3x;
//                              history adds two synchronous commits, so 2x is the floor)
//   UnchangedSave/0 vs /1      the same bytes saved again (goal: within 1.25x of history off)
//   ChangedSaveIntoFullStore   the changed save into a store holding 100,000 records of 1,000 notes
//                              (goal: within 1.25x of ChangedSave/1)
//   RetentionPass/0            one pass over those records with nothing due (goal: under 1 s)
//   RetentionPass/1            one pass that thins a third of them

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/files/save.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/prune.hpp"
#include "kernel/config/config.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/config/toml_document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using namespace tovel::history;

// Times guarded saves and retention passes in throwaway vaults, each with its databases under one
// temporary folder. A BenchVault wires the pieces into the context that run_saves hands to
// save_document_locked; the save benchmarks differ only in whether history is wired in, whether
// the store is filled first and whether the text changes. BM_RetentionPass builds the same vault
// but calls run_history_retention on its database directly. Times are taken by hand around the one
// call under test, and report_median turns them into the counter. Setup errors mostly throw, while
// an error from a timed call skips the benchmark.
constexpr std::string_view kVaultId = "0123456789abcdef";
constexpr std::size_t kNoteBytes = 100 * 1024;
constexpr std::int64_t kDayMs = 86'400'000;

// The variant number is written on each line, so two variants differ throughout the note rather
// than in one spot, while their size stays the same.
std::string note_text(int variant) {
  std::string text;
  int line = 0;
  while (text.size() < kNoteBytes) {
    text += "- item " + std::to_string(line++) + " of save " + std::to_string(variant) +
            ": some words to make a line of ordinary length\n";
  }
  // The loop stops only once the limit is reached or passed, so the last line is cut to land on
  // exactly 102,400 bytes.
  text.resize(kNoteBytes);
  return text;
}

// For setup steps: a failure throws, so no benchmark goes on to time a half-built store.
void must(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// account.db as the account store keeps it: this device's actor and the seq floor, drawn durably.
class BenchAccount final : public AccountCoordinates {
 public:
  // The file must not hold this table yet, since the CREATE has no IF NOT EXISTS; the vault's new
  // temporary folder ensures that. The rollback journal with FULL synchronous makes each draw wait
  // for the disk, and that wait belongs to the cost being measured.
  explicit BenchAccount(const fs::path& path) {
    auto conn = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
    if (!conn) throw std::runtime_error(conn.error().message());
    conn_ = std::move(*conn);
    must(conn_.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;"
                    "CREATE TABLE history_seq_floor (actor INTEGER PRIMARY KEY, floor INTEGER NOT NULL);"));
  }
  Result<std::uint64_t> device_actor_id() override { return 7; }
  // A success that holds an empty optional, so the caller sees that there is no plane rather than
  // an error.
  Result<std::optional<HistoryPlane>> vault_root(std::string_view) override { return std::optional<HistoryPlane>(); }
  // The first draw for an actor inserts 1; each later one meets the conflict and adds 1, so
  // successive draws give 1, 2, 3. One statement both stores and returns the value, which leaves
  // no gap between a read and a write.
  Result<std::int64_t> draw_history_seq_floor(std::uint64_t actor) override {
    auto stmt = conn_.prepare(
        "INSERT INTO history_seq_floor (actor, floor) VALUES (?1, 1) "
        "ON CONFLICT (actor) DO UPDATE SET floor = floor + 1 RETURNING floor");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, static_cast<std::int64_t>(actor)); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Read while the row is current, before the statement is used again. The check that follows
    // keeps the floor from being handed out if that last call fails.
    const std::int64_t floor = stmt->column_int(0);
    if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
    return floor;
  }

 private:
  sqlite::Connection conn_;
};

// ctx keeps raw pointers to app_state, lock and exhaustion, so they are declared before it and are
// destroyed after it. The vault has to stay where it was built, because lock lives inside it.
struct BenchVault {
  fs::path temp;
  fs::path root;
  std::unique_ptr<AppState> app_state;
  FileWriteLock lock;
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::shared_ptr<HistoryDb> db;
  files::FilesContext ctx;

  explicit BenchVault(bool history) {
    std::string templ = (fs::temp_directory_path() / "tovel-history-bench-XXXXXX").native();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and templ
    // holds the real folder name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    temp = templ;
    root = temp / "vault";
    // The notes folder has to exist before run_saves writes its first file, since an ofstream does
    // not create folders.
    fs::create_directories(root / "notes");
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                     "\"\nname = \"bench\"\npath = \"" + root.string() + "\"\n");
    app_state = std::make_unique<AppState>(temp / "config.toml", std::move(*doc), std::nullopt);
    ctx.state = app_state.get();
    ctx.write_lock = &lock;
    ctx.exhaustion = exhaustion.get();
    ctx.data_root = temp / "data";
    // Made with history off as well: store() and the retention benchmark need the database even
    // when saves do not use it.
    db = std::make_shared<HistoryDb>(ctx.data_root, exhaustion);
    if (history) {
      // The services share db with store(), so records added by fill_store sit in the same store
      // the timed saves write to.
      fill_note_history_services(ctx.services,
                                 HistoryServices{db, std::make_shared<BenchAccount>(temp / "account.db"), nullptr});
    }
  }
  ~BenchVault() {
    // The error_code form reports a failed cleanup without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(temp, ec);
  }

  sqlite::Connection store() {
    auto slot = db->vault_slot(kVaultId);
    auto conn = db->store_for_vault(**slot);
    if (!conn) throw std::runtime_error(conn.error().message());
    return std::move(*conn);
  }

  // 1,000 notes with 100 records each. `spread_days`: each note's records three to a day over 34
  // days (thinning removes a third); otherwise all within the last two hours (nothing is due).
  void fill_store(bool spread_days) {
    auto conn = store();
    const std::int64_t now = static_cast<std::int64_t>(unix_now_ms());
    // An SQL expression in k, the record's index (0 to 99) within its note. Spread: k = 5 gives 5
    // / 3 = 1, so three days back, plus 5 % 3 = 2 hours. Otherwise k = 99 is the oldest, 99
    // minutes back.
    const std::string minted = spread_days
                                   ? "(" + std::to_string(now) + " - ((k / 3) + 2) * " + std::to_string(kDayMs) +
                                         " + (k % 3) * 3600000)"
                                   : "(" + std::to_string(now) + " - k * 60000)";
    // Needs an empty store, because rows are matched by rowid counted from 1: content row 1001
    // becomes k = 1 of page row 1. The rowid also serves as seq, which keeps the records of this
    // one actor distinct. Pages and content go in first, as the records select from both.
    must(conn.exec(
        "BEGIN;"
        "WITH RECURSIVE p(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM p WHERE i < 999)"
        " INSERT INTO history_pages (id, path) SELECT randomblob(16), printf('notes/n%04d.md', i) FROM p;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)"
        " INSERT INTO history_content (hash, bytes, utf8) SELECT randomblob(32), printf('%.400c %d', 'x', i), 1 FROM n;"
        "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, path, revision_kind,"
        " actors, provenance, content, content_state)"
        " SELECT zeroblob(16), x'0000000000000001', c.rowid, 'revision', p.id, " +
        minted +
        ", 1, 2, p.path, 'save', x'00', 'observed', c.hash, 'present'"
        " FROM (SELECT rowid, hash, (rowid - 1) / 1000 AS k, (rowid - 1) % 1000 + 1 AS page_row FROM history_content) c"
        " JOIN history_pages p ON p.rowid = c.page_row;"
        "COMMIT;"));
  }
};

// Puts only the middle element in place, reordering the caller's vector. With an even count it
// takes the upper of the two middle values: for 200 samples, the 101st smallest. No samples means
// no counter.
void report_median(benchmark::State& state, std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
  state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
}

void run_saves(benchmark::State& state, BenchVault& vault, bool changed) {
  const std::vector<std::string> texts = {note_text(0), note_text(1)};
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the first save, which uses MustExist and expects this text's hash.
  std::ofstream(vault.root / "notes/big.md", std::ios::binary) << texts[0];
  std::string expected = files::hash_hex(fnv1a64(texts[0]));
  std::vector<double> seconds;
  int i = 0;
  for (auto _ : state) {
    // The file starts as text 0 and the first ++i gives 1, so changed saves write 1, 0, 1 and so
    // on, never the text already there.
    const std::string& next = texts[changed ? static_cast<std::size_t>(++i % 2) : 0];
    const auto start = std::chrono::steady_clock::now();
    auto r = files::save_document_locked(vault.ctx, kVaultId, "notes/big.md", next, expected, "save", std::nullopt,
                                         files::WriteMode::MustExist);
    const auto stop = std::chrono::steady_clock::now();
    if (!r) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    // Each save returns the hash the next one has to expect; keeping the old one would describe
    // content that a changed save has replaced.
    expected = std::move(*r);
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(seconds.back());
  }
  report_median(state, seconds);
}

void BM_ChangedSave(benchmark::State& state) {
  BenchVault vault(state.range(0) != 0);
  run_saves(state, vault, true);
}

void BM_UnchangedSave(benchmark::State& state) {
  BenchVault vault(state.range(0) != 0);
  run_saves(state, vault, false);
}

// The filled notes are named n0000.md to n0999.md, so big.md is not among them. The fill runs
// before the loop and is not timed.
void BM_ChangedSaveIntoFullStore(benchmark::State& state) {
  BenchVault vault(true);
  vault.fill_store(false);
  run_saves(state, vault, true);
}

void BM_RetentionPass(benchmark::State& state) {
  const bool thin = state.range(0) != 0;
  std::vector<double> seconds;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new vault for each pass, since a pass that drops records would leave the next one less to
    // do.
    auto vault = std::make_unique<BenchVault>(false);
    vault->fill_store(thin);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto pass = run_history_retention(*vault->db, kVaultId, RootState{RootState::Kind::NoRoot, {}});
    const auto stop = std::chrono::steady_clock::now();
    // Two failures are possible: an error, or a success that holds no pass result.
    if (!pass || !*pass) {
      state.SkipWithError("the pass failed");
      break;
    }
    dropped = (*pass)->records_dropped;
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(seconds.back());
    state.PauseTiming();
    // Deleting the filled store is kept out of the timing, as building it is.
    vault.reset();
    state.ResumeTiming();
  }
  state.counters["records_dropped"] = static_cast<double>(dropped);
  report_median(state, seconds);
}

BENCHMARK(BM_ChangedSave)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnchangedSave)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangedSaveIntoFullStore)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
// Only three iterations, because each one fills a store with 100,000 records first; the median is
// then the second smallest time.
BENCHMARK(BM_RetentionPass)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
