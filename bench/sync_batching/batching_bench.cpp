// Splitting 10,000 page legs of mixed sizes, a tenth of them large enough to be sliced, and draining
// them into batches; beside it the floor measured in the same run: the same legs moved through a
// std::vector once. The goal is at most 1.5x the floor. Building the legs and dropping the results
// are left out of all figures.
//
//   BM_FloorMoveThroughVector    the floor. It takes the legs over the way the split does and so
//                                destroys the moved-from legs and their vector inside the figure:
//                                the split cannot avoid that work, and leaving it out of the floor
//                                alone made the two figures measure different things.
//   BM_PeerCountLegs             a peer, not a floor: page_leg_cost over every leg once, the reading
//                                of every upload entry's length that the split needs and a move
//                                does not, to show how much of the split's figure that part is
//   BM_PeerMoveIntoBatches       a peer: the same legs moved once into lists of 64, each its own
//                                allocation, as a batching that handed out a list per batch would
//                                place them
//   BM_SplitAndDrainBatches      split_page_legs, then next_push_batch until none, over legs built
//                                the way the round builds them (each upload list counted as it is
//                                set); its counters split_us and drain_us are the two steps' shares
//   BM_SplitAndDrainUncounted    the same over legs whose upload lists nobody counted, so that the
//                                split reads every entry's length itself: the figure before the
//                                tallies, measured beside the one after
//   BM_SplitBesideFloor          the goal's figure: the floor and the split with its drain timed as
//                                alternated pairs in the same iterations; its counter ratio is the
//                                split's time over the floor's, and floor_us the floor's share
//   BM_PeerShapeBesideFloor      a peer, timed the same way: the split's output shape for these legs
//                                (one list of legs with its batch bounds) built by hand with nothing
//                                counted, to show what the shape alone costs beside the floor
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "features/sync/drive/batch_round/chunking.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "shape_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using sync::PageLeg;

constexpr std::size_t kLegs = 10'000;
constexpr std::string_view kVault = "vault-bench";

sync::Envelope entry(const sync::PageId& page, std::uint64_t seq, std::size_t length) {
  sync::Envelope e;
  e.page = page;
  e.actor = 3;
  e.seq = seq;
  e.ciphertext.resize(length);
  return e;
}

// Nine in ten legs carry 1 to 8 frames of 64 to 4,096 bytes, some with a report; every tenth carries
// 100 to 150 KiB in two or three entries, which a shared batch cannot hold. `counted` sets each list
// with its tally, as the round's leg builders do.
std::vector<PageLeg> make_legs(bool counted = true) {
  std::vector<PageLeg> legs(kLegs);
  for (std::size_t i = 0; i < kLegs; ++i) {
    PageLeg& leg = legs[i];
    for (std::size_t b = 0; b < leg.page.size(); ++b) leg.page[b] = static_cast<std::uint8_t>((i >> (b % 2 * 8)) + b);
    std::vector<sync::Envelope> upload;
    if (i % 10 == 9) {
      const std::size_t entries = 2 + i % 3 % 2;
      const std::size_t length = entries == 2 ? 66'000 : 50'000;
      for (std::size_t s = 1; s <= entries; ++s) upload.push_back(entry(leg.page, s, length));
    } else {
      const std::size_t frames = 1 + i % 8;
      for (std::size_t s = 1; s <= frames; ++s) upload.push_back(entry(leg.page, s, 64u << (i * 7 + s) % 7));
    }
    if (counted) {
      sync::set_leg_upload(leg, std::move(upload));
    } else {
      leg.upload = std::move(upload);
    }
    if (i % 3 == 0) {
      sync::VersionVector::Map report;
      for (std::uint64_t a = 1; a <= 1 + i % 20; ++a) report[a] = i;
      leg.report = sync::VersionVector::from_map(std::move(report));
    }
  }
  return legs;
}

// The frames make_legs builds: 1 to 8 per ordinary leg, two or three per sliced one.
constexpr std::size_t count_frames() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kLegs; ++i) n += i % 10 == 9 ? 2 + i % 3 % 2 : 1 + i % 8;
  return n;
}
constexpr std::size_t kFrames = count_frames();

// Both figures run with the allocator keeping the memory it got: the first touch of pages the kernel
// hands out anew would otherwise be most of what either figure measures.
const bool kKeepHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

struct Store {
  testing::TempDir root{"tovel-batching-bench"};
  sync::SyncDb db{root.path(), std::make_shared<ExhaustionState>(), false};
};

Store& store() {
  static Store s;
  return s;
}

// The floor's work: the legs taken over the way the split takes its legs, so that the moved-from
// legs and their vector are destroyed inside the figure, as they are inside the split's.
std::vector<PageLeg> move_through_vector(std::vector<PageLeg> source) {
  std::vector<PageLeg> moved;
  moved.reserve(source.size());
  for (PageLeg& leg : source) moved.push_back(std::move(leg));
  return moved;
}

void BM_FloorMoveThroughVector(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<PageLeg> legs = make_legs();
    bench.ResumeTiming();
    std::vector<PageLeg> moved = move_through_vector(std::move(legs));
    benchmark::DoNotOptimize(moved.data());
    bench.PauseTiming();
    if (moved.size() != kLegs) {
      bench.SkipWithError("legs were lost");
      break;
    }
    moved = {};
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kLegs));
}
BENCHMARK(BM_FloorMoveThroughVector)->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_PeerCountLegs(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<PageLeg> legs = make_legs();
    bench.ResumeTiming();
    std::uint64_t frames = 0;
    for (const PageLeg& leg : legs) frames += sync::page_leg_cost(leg).frames;
    benchmark::DoNotOptimize(frames);
    bench.PauseTiming();
    if (frames != kFrames) {
      bench.SkipWithError("the costs miscounted the frames");
      break;
    }
    legs = {};
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_PeerCountLegs)->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_PeerMoveIntoBatches(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<PageLeg> legs = make_legs();
    bench.ResumeTiming();
    std::vector<std::vector<PageLeg>> batches;
    {
      std::vector<PageLeg> source = std::move(legs);
      batches.reserve(source.size());
      for (std::size_t i = 0; i < source.size(); i += 64) {
        std::vector<PageLeg>& batch = batches.emplace_back();
        batch.reserve(64);
        for (std::size_t j = i; j < std::min(source.size(), i + 64); ++j) batch.push_back(std::move(source[j]));
      }
    }
    benchmark::DoNotOptimize(batches.data());
    bench.PauseTiming();
    std::size_t placed = 0;
    for (const auto& batch : batches) placed += batch.size();
    if (placed != kLegs) {
      bench.SkipWithError("legs were lost");
      break;
    }
    batches = {};
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_PeerMoveIntoBatches)->Unit(benchmark::kMicrosecond)->Iterations(40);

// What one split and drain produced, and how long each step took.
struct Drained {
  std::optional<sync::PushBatches> source;  // the exhausted batch source, dropped outside the figures
  std::vector<std::span<PageLeg>> batches;  // what the drain was given, views of the source's legs
  std::chrono::nanoseconds split{0}, drain{0};
};

// split_page_legs over the legs, then next_push_batch until none. No batches when the split failed.
Drained split_then_drain(std::vector<PageLeg> legs) {
  Drained out;
  const auto t0 = std::chrono::steady_clock::now();
  auto source = sync::split_page_legs(store().db, kVault, std::move(legs));
  const auto t1 = std::chrono::steady_clock::now();
  out.split = t1 - t0;
  if (!source) return out;
  out.batches.reserve(kLegs);
  out.source = std::move(*source);
  while (auto batch = sync::next_push_batch(*out.source)) out.batches.push_back(*batch);
  out.drain = std::chrono::steady_clock::now() - t1;
  return out;
}

// Why the batches are not what make_legs' legs must give, if they are not: every frame travels and
// each sliced leg became two slices.
const char* misplaced(const Drained& drained) {
  if (!drained.source) return "the split failed";
  std::size_t frames = 0, placed = 0;
  for (const auto& batch : drained.batches) {
    placed += batch.size();
    for (const PageLeg& leg : batch) frames += leg.upload.size();
  }
  if (frames != kFrames || placed != kLegs + kLegs / 10) return "the batches lost or kept legs";
  return nullptr;
}

void split_and_drain(benchmark::State& bench, bool counted) {
  double split_ns = 0, drain_ns = 0;
  store();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::vector<PageLeg> legs = make_legs(counted);
    bench.ResumeTiming();
    Drained drained = split_then_drain(std::move(legs));
    benchmark::DoNotOptimize(drained.batches.data());
    bench.PauseTiming();
    split_ns += static_cast<double>(drained.split.count());
    drain_ns += static_cast<double>(drained.drain.count());
    if (const char* fault = misplaced(drained)) {
      bench.SkipWithError(fault);
      break;
    }
    drained = {};
    bench.ResumeTiming();
  }
  bench.counters["split_us"] = split_ns / 1000.0 / bench.iterations();
  bench.counters["drain_us"] = drain_ns / 1000.0 / bench.iterations();
}

void BM_SplitAndDrainBatches(benchmark::State& bench) { split_and_drain(bench, true); }
BENCHMARK(BM_SplitAndDrainBatches)->Unit(benchmark::kMicrosecond)->Iterations(40);

void BM_SplitAndDrainUncounted(benchmark::State& bench) { split_and_drain(bench, false); }
BENCHMARK(BM_SplitAndDrainUncounted)->Unit(benchmark::kMicrosecond)->Iterations(40);

// The goal's figure, measured as pairs: each iteration times the floor and the split with its drain
// over legs built alike, one right after the other and in alternating order, each after the other's
// results are dropped, so that both meet the same load and the same allocator state. Separate
// benchmarks met them minutes apart, and the floor alone was seen to swing twofold between runs.
// The time is the split and drain's, `floor_us` the floor's, and `ratio` the split's total over the
// floor's across all of the run's pairs.
void BM_SplitBesideFloor(benchmark::State& bench) {
  std::chrono::nanoseconds floor_total{0}, split_total{0};
  store();
  bool floor_first = true;
  for (auto _ : bench) {
    std::chrono::nanoseconds floor_time{0}, split_time{0};
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == floor_first) {
        std::vector<PageLeg> legs = make_legs();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<PageLeg> moved = move_through_vector(std::move(legs));
        benchmark::DoNotOptimize(moved.data());
        floor_time = std::chrono::steady_clock::now() - t0;
        if (moved.size() != kLegs) {
          bench.SkipWithError("legs were lost");
          return;
        }
      } else {
        std::vector<PageLeg> legs = make_legs();
        const auto t0 = std::chrono::steady_clock::now();
        Drained drained = split_then_drain(std::move(legs));
        benchmark::DoNotOptimize(drained.batches.data());
        split_time = std::chrono::steady_clock::now() - t0;
        if (const char* fault = misplaced(drained)) {
          bench.SkipWithError(fault);
          return;
        }
      }
    }
    floor_first = !floor_first;
    floor_total += floor_time;
    split_total += split_time;
    bench.SetIterationTime(std::chrono::duration<double>(split_time).count());
  }
  bench.counters["floor_us"] = static_cast<double>(floor_total.count()) / 1000.0 / bench.iterations();
  bench.counters["ratio"] = static_cast<double>(split_total.count()) / static_cast<double>(floor_total.count());
}
BENCHMARK(BM_SplitBesideFloor)->Unit(benchmark::kMicrosecond)->Iterations(40)->UseManualTime();

// A peer, not the goal: the hand-built shape beside the floor, as pairs in the same way as
// BM_SplitBesideFloor, after checking once that it is the split's shape. Kept apart from the goal's
// loop so that the goal's figure is measured by the same code as before.
void BM_PeerShapeBesideFloor(benchmark::State& bench) {
  store();
  {
    Drained split = split_then_drain(make_legs());
    if (const char* fault = misplaced(split)) {
      bench.SkipWithError(fault);
      return;
    }
    if (bench_shape::shape_of(bench_shape::move_into_split_shape(make_legs())) != bench_shape::shape_of(*split.source)) {
      bench.SkipWithError("the hand-built shape is not the split's");
      return;
    }
  }
  std::chrono::nanoseconds floor_total{0}, shape_total{0};
  bool floor_first = true;
  for (auto _ : bench) {
    std::chrono::nanoseconds floor_time{0}, shape_time{0};
    for (int turn = 0; turn < 2; ++turn) {
      std::vector<PageLeg> legs = make_legs();
      const bool floor_turn = (turn == 0) == floor_first;
      const auto t0 = std::chrono::steady_clock::now();
      std::size_t placed = 0;
      if (floor_turn) {
        std::vector<PageLeg> moved = move_through_vector(std::move(legs));
        benchmark::DoNotOptimize(moved.data());
        floor_time = std::chrono::steady_clock::now() - t0;
        placed = moved.size();
      } else {
        sync::PushBatches shaped = bench_shape::move_into_split_shape(std::move(legs));
        benchmark::DoNotOptimize(shaped.legs.data());
        shape_time = std::chrono::steady_clock::now() - t0;
        placed = shaped.size() == kLegs / 10 * 3 ? kLegs : 0;
      }
      if (placed != kLegs) {
        bench.SkipWithError(floor_turn ? "legs were lost" : "the hand-built shape lost batches");
        return;
      }
    }
    floor_first = !floor_first;
    floor_total += floor_time;
    shape_total += shape_time;
    bench.SetIterationTime(std::chrono::duration<double>(shape_time).count());
  }
  bench.counters["floor_us"] = static_cast<double>(floor_total.count()) / 1000.0 / bench.iterations();
  bench.counters["ratio"] = static_cast<double>(shape_total.count()) / static_cast<double>(floor_total.count());
}
BENCHMARK(BM_PeerShapeBesideFloor)->Unit(benchmark::kMicrosecond)->Iterations(40)->UseManualTime();

}  // namespace
