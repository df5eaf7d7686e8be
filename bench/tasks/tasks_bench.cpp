// A task state change against a plain save of the same note. Both run the same context: the checked
// write under the file write lock and the reindex of the page in a real cache.db. The note holds
// 2,000 tasks (about 100 KB); each task change flips one task between todo and done, each save
// writes the note with that task flipped. A third run changes 3,000 tasks spread over 100 notes in
// one bulk loop and reports the median time per row.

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

#include "features/derived/reconcile.hpp"
#include "features/files/save.hpp"
#include "features/tasks/block_edits.hpp"
#include "features/tasks/edit_path.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

// Each benchmark builds its own Bench, writes generated notes straight into the vault folder and
// then drives the edit functions with a content hash that it carries forward. The hash a write
// returns is the one expected by the next write to that note, so the iterations form a chain and a
// failed step ends the run. Only the edit or save call sits between the two clock readings. Those
// seconds go to the library as manual time and also into a vector, from which the median counter
// is taken.
constexpr std::string_view kVaultId = "0123456789abcdef";
constexpr int kTasks = 2000;
constexpr int kRuns = 200;
// A fixed day, equal to the done date task_note writes, so the edits do not depend on when the
// benchmark runs.
const dates::CivilDate kToday{2024, 5, 8};

// Task numbers start at 0. A flipped value of -1 matches no line and leaves every task open; 1000
// makes only "task 1000" done, which also lengthens that line by its done date.
std::string task_note(int tasks, int flipped) {
  std::string text;
  for (int i = 0; i < tasks; ++i) {
    text += i == flipped ? "- [x] " : "- [ ] ";
    text += "task " + std::to_string(i) + " with a few words 📅 2024-05-09";
    if (i == flipped) text += " ✅ 2024-05-08";
    text += "\n";
  }
  return text;
}

// A vault in a temporary folder with the context the note commands use.
struct Bench {
  fs::path temp;
  fs::path root;
  std::unique_ptr<AppState> app_state;
  FileWriteLock lock;
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::unique_ptr<CacheDb> cache;
  tasks::TaskEditContext ctx;

  Bench() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the same
    // string then holds the real path.
    std::string templ = (fs::temp_directory_path() / "tovel-tasks-bench-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    temp = templ;
    root = temp / "vault";
    fs::create_directories(root);
    // The id in this entry must equal the kVaultId that the benchmarks pass to every edit, and its
    // path must be the folder that write() fills.
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                     "\"\nname = \"bench\"\npath = \"" + root.string() + "\"\n");
    app_state = std::make_unique<AppState>(temp / "config.toml", std::move(*doc), std::nullopt);
    cache = std::make_unique<CacheDb>(temp / "data", exhaustion, derived::make_derived_index());
    // ctx.files borrows raw pointers to the lock and to objects owned by the members above, so it
    // must not be used after this Bench is gone.
    ctx.files.state = app_state.get();
    ctx.files.write_lock = &lock;
    ctx.files.exhaustion = exhaustion.get();
    ctx.files.cache = cache.get();
    ctx.files.data_root = temp / "data";
  }
  ~Bench() {
    // Members are destroyed only after this body has run, so the cache is released by hand before
    // its folder is deleted.
    cache.reset();
    // The error_code overload reports a failed removal through ec, where the other one would throw
    // out of a destructor.
    std::error_code ec;
    fs::remove_all(temp, ec);
  }
  // The temporary stream closes at the end of the statement, so the note is complete before the
  // next call reads it. Binary mode keeps the bytes equal to the text that the callers hash.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root / rel, std::ios::binary) << text; }
};

// Reorders the caller's vector, since nth_element only puts the middle element in its sorted
// place. With an even count it takes the upper of the two middle values: for 200 samples that is
// index 100, the 101st smallest.
double median_us(std::vector<double>& seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
  return seconds[seconds.size() / 2] * 1e6;
}

// Names both the expected old state and the new one, so the caller's to_done has to match what the
// note holds now. The hash must be that of the note's current content.
Result<tasks::TaskLineEdit> flip(Bench& b, const std::string& rel, std::uint32_t seq, bool to_done,
                                 const std::string& hash) {
  const auto from = to_done ? markdown::TaskState::Todo : markdown::TaskState::Done;
  const auto to = to_done ? markdown::TaskState::Done : markdown::TaskState::Todo;
  return tasks::edit_task_line(b.ctx, kVaultId, rel, seq, hash, [&](markdown::Block block) {
    return tasks::set_block_task_state(std::move(block), {rel, seq}, from, to, kToday);
  });
}

void BM_SetTaskState2000Tasks(benchmark::State& state) {
  Bench b;
  const std::string text = task_note(kTasks, -1);
  b.write("big.md", text);
  std::string hash = files::hash_hex(fnv1a64(text));
  std::vector<double> seconds;
  bool to_done = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Task 1000 sits in the middle of the note, with about as much text before it as after it.
    auto r = flip(b, "big.md", kTasks / 2, to_done, hash);
    const auto stop = std::chrono::steady_clock::now();
    // An edit that changed nothing would be timed as if it were a real write, so it ends the run
    // just as an error does.
    if (!r || !r->changed) {
      state.SkipWithError(r ? "nothing changed" : r.error().message().c_str());
      break;
    }
    hash = r->content_hash;
    to_done = !to_done;
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(seconds.back());
  }
  state.counters["median_us"] = median_us(seconds);
}

void BM_SaveDocument2000Tasks(benchmark::State& state) {
  Bench b;
  const std::vector<std::string> texts = {task_note(kTasks, -1), task_note(kTasks, kTasks / 2)};
  b.write("big.md", texts[0]);
  std::string hash = files::hash_hex(fnv1a64(texts[0]));
  std::vector<double> seconds;
  int i = 0;
  for (auto _ : state) {
    // The increment comes first, so the first save takes texts[1] while texts[0] is on disk. From
    // then on each save differs from the content before it.
    const std::string& next = texts[static_cast<std::size_t>(++i % 2)];
    const auto start = std::chrono::steady_clock::now();
    auto r = files::save_document_task(b.ctx.files, kVaultId, "big.md", next, hash, "edit");
    const auto stop = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    hash = std::move(*r);
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
    state.SetIterationTime(seconds.back());
  }
  state.counters["median_us"] = median_us(seconds);
}

void BM_Bulk3000RowsOver100Notes(benchmark::State& state) {
  Bench b;
  constexpr int kNotes = 100;
  constexpr int kPerNote = 30;
  std::vector<std::string> hashes;
  for (int n = 0; n < kNotes; ++n) {
    const std::string text = task_note(kPerNote, -1);
    b.write("n" + std::to_string(n) + ".md", text);
    hashes.push_back(files::hash_hex(fnv1a64(text)));
  }
  std::vector<double> per_row;
  bool to_done = true;
  for (auto _ : state) {
    // The addresses are rebuilt in each round because every note has a new hash by then. This work
    // is outside the manual time.
    std::vector<tasks::BulkRowAddress> rows;
    for (int n = 0; n < kNotes; ++n) {
      for (int t = 0; t < kPerNote; ++t) {
        rows.push_back({"n" + std::to_string(n) + ".md", static_cast<std::uint32_t>(t), hashes[n]});
      }
    }
    std::vector<double> seconds(rows.size());
    std::vector<std::string> last(kNotes);
    // All 30 rows of a note start with the same hash, although each edit changes the note. The
    // callback therefore uses the hash run_bulk hands it and not the one stored in the row.
    const auto outcome = tasks::run_bulk(rows, [&](std::size_t i, const std::string& hash) {
      const auto start = std::chrono::steady_clock::now();
      auto r = flip(b, rows[i].rel_path, rows[i].seq, to_done, hash);
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Integer division maps a row to its note: rows 60 to 89 all give note 2. Each later row
      // overwrites the entry, which leaves the hash after the note's last edit.
      if (r) last[i / kPerNote] = r->content_hash;
      return r;
    });
    // Every row has to change, because the next round flips all 3,000 in the other direction and
    // expects them to share one state.
    if (!outcome || outcome->changed != rows.size()) {
      state.SkipWithError("a bulk row did not apply");
      break;
    }
    hashes = last;
    to_done = !to_done;
    // The iteration time is the sum of the row times, so what run_bulk does between the callbacks
    // is not counted.
    double total = 0;
    for (double s : seconds) total += s;
    state.SetIterationTime(total);
    per_row.insert(per_row.end(), seconds.begin(), seconds.end());
  }
  state.counters["median_row_us"] = median_us(per_row);
}

BENCHMARK(BM_SetTaskState2000Tasks)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveDocument2000Tasks)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bulk3000RowsOver100Notes)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
