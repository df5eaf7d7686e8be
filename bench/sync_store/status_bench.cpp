// The status panel's reads of a store on disk holding 40,000 registered pages with 10 own frames
// each (100-byte envelopes, half of them confirmed) and 500 failure rows, beside the floor of the
// frame count measured in the same run: a bare count of the actor's frames on the same store.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../seed_pages.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr std::string_view kVault = "bench-vault";
// The only actor in the store: the seeded frames and confirmations carry it, and the queries have
// to pass the same value to find them.
constexpr std::uint64_t kActor = 5;
constexpr int kPages = 40000;
// Has to stay even. Confirmation goes through kFramesPerPage / 2 in integer division: with 10,
// seqs 6 to 10 stay open, 5 per page. With 11, 6 per page would stay open, 240,000 in all, while
// the check would expect 220,000.
constexpr int kFramesPerPage = 10;
constexpr int kFailures = 500;

using bench::check;
const auto page_of = bench::numbered_page;

// Owns a temporary directory and the store inside it, seeded once in the constructor. The
// benchmarks compare their results with the seeded counts, so none of them may add or remove rows.
struct Store {
  Store() {
    std::string pattern = (fs::temp_directory_path() / "tovel-status-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in the string itself, so `root` can be taken from
    // `pattern` only after the call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    db = std::make_unique<sync::SyncDb>(root, std::make_shared<ExhaustionState>(), false);
    // The seeding goes through one write call: 40,000 registry rows, 400,000 frames, 40,000
    // confirmations and 500 failures.
    check(db->write(kVault, [](sqlite::Connection& conn) -> Result<void> {
      auto registry = conn.prepare("INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)");
      auto frame = conn.prepare("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)");
      auto confirmed = conn.prepare(
          "INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (?1, ?2, ?3, x'00')");
      auto failure = conn.prepare("INSERT INTO sync_failures (page, reason) VALUES (?1, ?2)");
      if (!registry || !frame || !confirmed || !failure) return std::unexpected(AppError::sync("prepare"));
      const std::string envelope(100, 'e');
      for (int i = 0; i < kPages; ++i) {
        const sync::PageId page = page_of(i);
        const std::string path = "notes/folder " + std::to_string(i % 100) + "/page " + std::to_string(i) + ".md";
        for (auto r : {registry->bind(1, std::string_view(path)), registry->bind_blob(2, std::span<const std::uint8_t>(page))}) {
          if (!r) return r;
        }
        if (auto r = registry->run(); !r) return r;
        if (auto r = registry->reset(); !r) return r;
        for (int seq = 1; seq <= kFramesPerPage; ++seq) {
          for (auto r : {frame->bind_blob(1, std::span<const std::uint8_t>(page)), frame->bind_u64(2, kActor),
                         frame->bind(3, std::int64_t{seq}), frame->bind_blob(4, std::string_view(envelope))}) {
            if (!r) return r;
          }
          if (auto r = frame->run(); !r) return r;
        if (auto r = frame->reset(); !r) return r;
        }
        // Unlike a store where whole pages are confirmed, here each page is confirmed halfway,
        // through seq 5, so every registered page still has unconfirmed frames.
        for (auto r : {confirmed->bind_blob(1, std::span<const std::uint8_t>(page)), confirmed->bind_u64(2, kActor),
                       confirmed->bind(3, std::int64_t{kFramesPerPage / 2})}) {
          if (!r) return r;
        }
        if (auto r = confirmed->run(); !r) return r;
        if (auto r = confirmed->reset(); !r) return r;
        // The step is 40000 / 500 = 80, so kFailures has to divide kPages for the row count to
        // come out at exactly 500. The reason index counts failures, not pages: page 160 is
        // failure 2 and gets "other".
        if (i % (kPages / kFailures) == 0) {
          const char* reasons[] = {"gap", "quota", "other", "compaction_refused", "mismatch"};
          for (auto r : {failure->bind_blob(1, std::span<const std::uint8_t>(page)),
                         failure->bind(2, std::string_view(reasons[(i / (kPages / kFailures)) % 5]))}) {
            if (!r) return r;
          }
          if (auto r = failure->run(); !r) return r;
        if (auto r = failure->reset(); !r) return r;
        }
      }
      return {};
    }), "fill");
  }
  ~Store() {
    // The store object goes before its directory, so that nothing still holds the files when they
    // are deleted. The error_code overload reports a failed removal without throwing, which a
    // destructor must not do.
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<sync::SyncDb> db;
};

Store& store() {
  // One instance shared by the four benchmarks, so the joined count and the bare count run over
  // the same rows, and the seeding happens once per process.
  static Store s;
  return s;
}

void BM_RegistryWithPendingFlags(benchmark::State& state) {
  for (auto _ : state) {
    auto flags = sync::registry_with_pending_flags(*store().db, kVault, kActor);
    // The result holds one entry per registered page, pending or not. Testing `!flags` first keeps
    // a failed read from being dereferenced; the flags' own values are not checked.
    if (!flags || flags->size() != kPages) state.SkipWithError("pending flags");
    benchmark::DoNotOptimize(flags);
  }
}
// Five repetitions are run and only their aggregates, such as mean and median, are printed, which
// makes a noisy run visible through the deviation.
BENCHMARK(BM_RegistryWithPendingFlags)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FailuresWithReasons(benchmark::State& state) {
  for (auto _ : state) {
    auto entries = sync::failures_with_reasons(*store().db, kVault);
    // Expects one entry per failure row, so a query that lost or doubled rows would be reported as
    // an error.
    if (!entries || entries->size() != kFailures) state.SkipWithError("failures");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_FailuresWithReasons)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UnconfirmedFrameCount(benchmark::State& state) {
  for (auto _ : state) {
    auto count = sync::unconfirmed_frame_count(*store().db, kVault, kActor);
    // 40,000 pages with 5 open frames each give 200,000. Counting the confirmed frames too would
    // give 400,000 and fail here.
    if (!count || *count != kPages * kFramesPerPage / 2) state.SkipWithError("unconfirmed count");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_UnconfirmedFrameCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the actor's frames counted with nothing joined.
void BM_BareFrameCount(benchmark::State& state) {
  for (auto _ : state) {
    // Runs its own SQL on the store's connection through the same read path, leaving the
    // confirmations out. Each error is moved into a new std::unexpected because the statement
    // results and the lambda's result have different value types.
    auto count = store().db->read(kVault, [](sqlite::Connection& conn) -> Result<std::int64_t> {
      auto stmt = conn.prepare_cached("SELECT COUNT(*) FROM sync_frames WHERE actor = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->bind_u64(1, kActor); !r) return std::unexpected(std::move(r.error()));
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // COUNT(*) without GROUP BY yields exactly one row, even over no matches, so after a
      // successful step the column can be read without asking whether a row came.
      return stmt->column_int(0);
    });
    // All 400,000 frames belong to kActor, so the bare count is twice the unconfirmed one. No
    // ratio is computed here; the two timings are reported side by side.
    if (!count || *count != kPages * kFramesPerPage) state.SkipWithError("bare count");
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareFrameCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
