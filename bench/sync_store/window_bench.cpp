// Committing a received window of 1,000 pages with 10 frames of 1 KiB each and 200 reports to a
// store on disk, beside its floor measured in the same run: one write transaction running the
// same INSERTs through the same prepared statements, with the frontiers and reports already
// encoded. Each iteration writes new seqs, so no frame insert is ignored.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr std::string_view kVault = "bench-vault";
constexpr std::size_t kPages = 1000;
constexpr std::size_t kFramesPerPage = 10;
constexpr std::size_t kReports = 200;

struct Store {
  Store() {
    std::string pattern = (fs::temp_directory_path() / "tovel-window-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    db = std::make_unique<sync::SyncDb>(root, std::make_shared<ExhaustionState>(), false);
    if (!sync::advance_registry_cursor(*db, kVault, 1)) throw std::runtime_error("open");
  }
  ~Store() {
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<sync::SyncDb> db;
};

sync::PageId page_of(std::size_t i) {
  sync::PageId page{};
  page[0] = static_cast<std::uint8_t>(i >> 8);
  page[1] = static_cast<std::uint8_t>(i);
  page[15] = 1;
  return page;
}

// The window of round `round`: its frames take seqs the earlier rounds did not use.
sync::RegistryWindow window(std::uint64_t round) {
  sync::RegistryWindow w;
  w.pages.reserve(kPages);
  for (std::size_t i = 0; i < kPages; ++i) {
    sync::WindowPage page{page_of(i), {}, {}};
    for (std::size_t f = 0; f < kFramesPerPage; ++f) {
      const std::uint64_t seq = round * kFramesPerPage + f + 1;
      page.frames.push_back(sync::StoredFrame{3, seq, sync::Bytes(1024, static_cast<std::uint8_t>(seq))});
    }
    page.frontier = sync::VersionVector::from_map({{3, (round + 1) * kFramesPerPage}, {4, i}});
    w.pages.push_back(std::move(page));
  }
  for (std::size_t i = 0; i < kReports; ++i) {
    w.reports.emplace_back(page_of(i), sync::VersionVector::from_map({{3, round * kFramesPerPage}}));
  }
  w.through = round + 2;
  return w;
}

void BM_StoreRegistryWindow(benchmark::State& state) {
  Store store;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const sync::RegistryWindow w = window(round++);
    state.ResumeTiming();
    if (!sync::store_registry_window(*store.db, kVault, w)) state.SkipWithError("window failed");
  }
}
BENCHMARK(BM_StoreRegistryWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same statements in one transaction, nothing encoded inside the timing.
void BM_SameInsertsInOneTransaction(benchmark::State& state) {
  Store store;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const sync::RegistryWindow w = window(round++);
    std::vector<sync::Bytes> frontiers;
    for (const auto& page : w.pages) frontiers.push_back(sync_protocol::encode_version_vector(page.frontier));
    std::vector<sync::Bytes> reports;
    for (const auto& [page, acked] : w.reports) reports.push_back(sync_protocol::encode_version_vector(acked));
    state.ResumeTiming();
    auto done = store.db->write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
      for (std::size_t i = 0; i < w.pages.size(); ++i) {
        for (const auto& frame : w.pages[i].frames) {
          if (auto r = sync::insert_frame(conn, w.pages[i].page, frame.actor, frame.seq, frame.frame); !r) return r;
        }
        if (auto r = sync::upsert_frontier_row(conn, w.pages[i].page, frontiers[i]); !r) return r;
      }
      for (std::size_t i = 0; i < w.reports.size(); ++i) {
        if (auto r = sync::upsert_report_row(conn, w.reports[i].first, reports[i]); !r) return r;
      }
      return sync::advance_cursor_row(conn, w.through);
    });
    if (!done) state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_SameInsertsInOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
