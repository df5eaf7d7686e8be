// The doctor's coherence check over a vault of 2,000 synced notes (each registered, committed as
// sealed frames with its baseline, and its file on disk) beside its floor measured in the same
// run: reading and hashing the same 2,000 files. The counters give both and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../seed_pages.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/doctor/sync_checks.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using bench::check;

// Seeds a vault once, then times two passes over it in each iteration: the coherence check, and a
// plain read and hash of the same files. The fixture's constructor writes both sides, the Markdown
// files and the sync database, through a `SyncDb` that is closed before the benchmark opens its
// own. The same key, actor and vault id serve for seeding and checking. Each pass has its own
// running total, from which the counters are worked out after the loop.
constexpr int kNotes = 2000;
constexpr std::string_view kVault = "00000000000000be";
constexpr std::uint64_t kActor = 41;

std::string note_text(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  for (int line = 0; line < 12; ++line) {
    text += "- item " + std::to_string(line) + " of note " + std::to_string(i) + ", with a few more words\n";
  }
  return text;
}

std::string path_of(int i) { return "notes/note-" + std::to_string(i) + ".md"; }

struct SyncedVault {
  // The process id keeps runs going on at the same time in separate folders. `home` must stay
  // declared first, since `data_root` and `folder` are initialised from it in declaration order.
  fs::path home = fs::temp_directory_path() / ("tovel-doctor-bench-" + std::to_string(::getpid()));
  fs::path data_root = home / "data";
  fs::path folder = home / "vault";
  sync::VaultId vault_id = [] {
    sync::VaultId id{};
    id[0] = 0xbe;
    return id;
  }();
  sync_protocol::Key32 key{};

  SyncedVault() {
    // Clears what an earlier process with the same id may have left, so seeding starts from an
    // empty database and folder.
    fs::remove_all(home);
    fs::create_directories(folder / "notes");
    sync::SyncDb db(data_root, std::make_shared<ExhaustionState>(), false);
    sync_protocol::OsRandomBytes random;
    for (int i = 0; i < kNotes; ++i) {
      const std::string path = path_of(i);
      // One string is both written to disk and committed below, which is what makes file and
      // baseline agree.
      const std::string text = note_text(i);
      std::ofstream(folder / path, std::ios::binary) << text;
      const sync::PageId page = bench::numbered_page(i);
      // The registry row ties the path to its page before that page's state is restored and
      // committed.
      check(db.write(kVault,
                     [&](sqlite::Connection& conn) -> Result<void> { return sync::upsert_registry_row(conn, path, page); }),
            "registry row");
      auto state = sync::restore_page_state(db, kVault, vault_id, page, kActor, key.view());
      if (!state) throw std::runtime_error("restore: " + state.error().message());
      check(sync::commit_local_edit(db, kVault, *state, key.view(), text, random), "commit");
    }
  }
  ~SyncedVault() {
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CoherenceAgainstReadingTheFiles(benchmark::State& state) {
  SyncedVault vault;
  // Declared after `vault`, so it is destroyed first and the database is closed before its folder
  // is removed.
  sync::SyncDb reader(vault.data_root, std::make_shared<ExhaustionState>(), true);
  const doctor::SyncedVault view{reader, kVault, vault.vault_id, vault.folder};
  double check_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto lines = doctor::check_files_coherence(view, kActor, vault.key.view());
    check_total += seconds_since(start);
    // Tested after the time is taken, so it adds nothing to the figure. A finding ends the run,
    // because the timing is meant for a vault with nothing to report.
    if (!lines || !lines->empty()) throw std::runtime_error("the seeded vault is not coherent");
    benchmark::DoNotOptimize(lines);

    start = std::chrono::steady_clock::now();
    std::uint64_t mix = 0;
    for (int i = 0; i < kNotes; ++i) {
      auto bytes = read_file_if_present(vault.folder / path_of(i));
      // Two failures are told apart by the types: the outer value is a failed read, the inner one
      // an absent file.
      if (!bytes || !*bytes) throw std::runtime_error("a note went missing");
      // Folding each hash into one value that is then kept stops the compiler from dropping the
      // hashing.
      mix ^= sync::content_hash(**bytes);
    }
    floor_total += seconds_since(start);
    benchmark::DoNotOptimize(mix);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["check_ms"] = check_total / n * 1e3;
  state.counters["floor_read_hash_ms"] = floor_total / n * 1e3;
  // The iteration count cancels out, so the totals are divided directly. For the means above, 0.5
  // s over 5 iterations gives 100 ms.
  state.counters["ratio"] = check_total / floor_total;
}

// A fixed count keeps the library from calling the function again to find one, which would seed
// the vault each time.
BENCHMARK(BM_CoherenceAgainstReadingTheFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
