// An eviction pass at a leg boundary over 20,000 resident pages of three vaults, none with a
// confirmation to write, that lets one page go; beside it the floor measured in the same run: a
// plain sort of the same 20,000 (local id, use stamp, page id) triples. The goal is at most 3x
// the floor.
//
// A boundary that fits, as after each projected page: one page of 1,000 resident ones taken as a
// leg takes it, then the pass. Beside it, in the same run, the floor (the same take and one
// measure of that page) and the peer: the same take and a walk that measures every page, which is
// what every such boundary cost while the sum was taken anew each time.

#include <benchmark/benchmark.h>
#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "features/sync/drive/pages/residency.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;

constexpr int kPages = 20000;
const std::vector<std::string> kVaults = {"vault-a", "vault-b", "vault-c"};

// Distinct ids whose order differs from their numbering.
sync::PageId page_of(int i) {
  sync::PageId page{};
  for (std::size_t b = 0; b < page.size(); ++b) page[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (b % 4 * 8));
  return page;
}

struct Fixture {
  Fixture() {
    db = std::make_unique<sync::SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
    std::mt19937_64 rng(7);
    // Legs walk their page sets in ascending id order, so pages are restored (and allocated) in
    // that order; their uses since then are spread at random.
    std::vector<sync::PageId> ids;
    for (int i = 0; i < kPages; ++i) ids.push_back(page_of(i));
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kPages; ++i) {
      auto engine = sync_engine::Engine::create(sync_engine::ActorId{2});
      if (!engine) throw std::runtime_error("engine");
      auto page = std::make_shared<sync::PageState>(std::move(*engine));
      page->page = ids[static_cast<std::size_t>(i)];
      page->actor = 2;
      page->use_stamp = 1000 + rng() % 100000;
      page->pending_push[{2, 1}] = sync::Bytes(200, 0);
      const std::string& vault = kVaults[static_cast<std::size_t>(i) % kVaults.size()];
      total += sync::resident_page_bytes(*page);
      triples.emplace_back(vault, page->use_stamp, page->page);
      if (!state.hold_page_state(vault, page->page, sync::make_resident(page))) throw std::runtime_error("hold");
    }
    // The least recently used page is the one the pass lets go.
    oldest = *std::min_element(triples.begin(), triples.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<1>(a), std::get<0>(a), std::get<2>(a)) <
             std::tie(std::get<1>(b), std::get<0>(b), std::get<2>(b));
    });
    if (!state.set_residency_budget(total - 1)) throw std::runtime_error("budget");
  }
  testing::TempDir root{"tovel-residency-bench"};
  std::unique_ptr<sync::SyncDb> db;
  sync::SyncState state;
  std::uint64_t total = 0;
  std::vector<std::tuple<std::string, std::uint64_t, sync::PageId>> triples;
  std::tuple<std::string, std::uint64_t, sync::PageId> oldest;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EvictResidentPages(benchmark::State& bench) {
  Fixture& f = fixture();
  const auto& [vault, stamp, id] = f.oldest;
  for (auto _ : bench) {
    std::optional<sync::ResidentPage> taken;
    if (!f.state.with_resident_pages([&](sync::ResidentVaults& vaults) { taken = vaults.at(vault).at(id); })) {
      bench.SkipWithError("lock");
      return;
    }
    auto evicted = sync::evict_resident_pages(f.state, *f.db, 0);
    if (!evicted || *evicted != 1) {
      bench.SkipWithError("the pass did not let exactly one page go");
      return;
    }
    bench.PauseTiming();
    if (!f.state.hold_page_state(vault, id, *taken)) bench.SkipWithError("hold");
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_EvictResidentPages)->Unit(benchmark::kMicrosecond);

void BM_FloorSortTriples(benchmark::State& bench) {
  Fixture& f = fixture();
  for (auto _ : bench) {
    auto copy = f.triples;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_FloorSortTriples)->Unit(benchmark::kMicrosecond);

struct FitFixture {
  FitFixture() {
    db = std::make_unique<sync::SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
    for (int i = 0; i < kFitPages; ++i) {
      auto engine = sync_engine::Engine::create(sync_engine::ActorId{2});
      if (!engine) throw std::runtime_error("engine");
      auto page = std::make_shared<sync::PageState>(std::move(*engine));
      page->page = page_of(i);
      page->actor = 2;
      page->use_stamp = sync::next_use_stamp();
      page->pending_push[{2, 1}] = sync::Bytes(2'000, 0);
      ids.push_back(page->page);
      if (!state.hold_page_state(kVaults[0], page->page, sync::make_resident(page))) throw std::runtime_error("hold");
    }
  }
  // The next page taken anew, as a leg's load does: found for writing and stamped again.
  const sync::ResidentPage* take() {
    const sync::ResidentPage* taken = nullptr;
    const sync::PageId& id = ids[next++ % ids.size()];
    if (!state.with_resident_pages([&](sync::ResidentVaults& vaults) {
          sync::ResidentPage& entry = vaults.at(kVaults[0]).at(id);
          auto held = sync::resident_state(entry);
          held->use_stamp = sync::next_use_stamp();
          entry.use_stamp = held->use_stamp;
          taken = &entry;
        })) {
      throw std::runtime_error("lock");
    }
    return taken;
  }
  static constexpr int kFitPages = 1'000;
  testing::TempDir root{"tovel-residency-fit-bench"};
  std::unique_ptr<sync::SyncDb> db;
  sync::SyncState state;
  std::vector<sync::PageId> ids;
  std::size_t next = 0;
};

FitFixture& fit_fixture() {
  static FitFixture f;
  return f;
}

void BM_BoundaryThatFits(benchmark::State& bench) {
  FitFixture& f = fit_fixture();
  for (auto _ : bench) {
    f.take();
    auto evicted = sync::evict_resident_pages(f.state, *f.db, 0);
    if (!evicted || *evicted != 0) {
      bench.SkipWithError("the pass let a page go under the budget");
      return;
    }
  }
}
BENCHMARK(BM_BoundaryThatFits)->Unit(benchmark::kMicrosecond);

void BM_BoundaryFloorOneMeasure(benchmark::State& bench) {
  FitFixture& f = fit_fixture();
  for (auto _ : bench) {
    const sync::ResidentPage* taken = f.take();
    benchmark::DoNotOptimize(sync::resident_page_bytes(*sync::resident_state(*taken)));
  }
}
BENCHMARK(BM_BoundaryFloorOneMeasure)->Unit(benchmark::kMicrosecond);

void BM_BoundaryPeerEveryPageWalked(benchmark::State& bench) {
  FitFixture& f = fit_fixture();
  for (auto _ : bench) {
    f.take();
    std::uint64_t total = 0;
    if (!f.state.with_resident_pages([&](sync::ResidentVaults& vaults) {
          for (const auto& [id, entry] : std::as_const(vaults.at(kVaults[0]))) total += sync::resident_entry_bytes(entry);
        })) {
      bench.SkipWithError("lock");
      return;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BoundaryPeerEveryPageWalked)->Unit(benchmark::kMicrosecond);

}  // namespace
