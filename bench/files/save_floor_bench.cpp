// The guarded save of a 100 KB note against the disk's floor in the same run: each iteration
// does one guarded save and one bare atomic replace of the same size, in turn, so both see the
// same disk and load. Reports the median of each and their ratio.
#include <benchmark/benchmark.h>

#include <vector>

#include "same_run.hpp"
#include "save_fixture.hpp"

namespace {

using tovel::bench::median;
using tovel::bench::seconds_of;

void BM_GuardedSaveAgainstFloor(benchmark::State& state) {
  tovel::bench::SaveFixture fixture;
  std::vector<double> guarded, floor;
  for (auto _ : state) {
    const double g = seconds_of([&] { fixture.guarded_save(); });
    const double f = seconds_of([&] { fixture.floor_save(); });
    guarded.push_back(g);
    floor.push_back(f);
    state.SetIterationTime(g);
  }
  const double g = median(guarded), f = median(floor);
  state.counters["guarded_median_us"] = g * 1e6;
  state.counters["floor_median_us"] = f * 1e6;
  state.counters["guarded_x_floor"] = g / f;
}
BENCHMARK(BM_GuardedSaveAgainstFloor)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
