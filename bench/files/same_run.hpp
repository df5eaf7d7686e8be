#pragma once
// Timing one step of a benchmark beside its floor in the same run: the seconds a call takes and
// the median of a run's samples.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tovel::bench {

inline double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <typename F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tovel::bench
