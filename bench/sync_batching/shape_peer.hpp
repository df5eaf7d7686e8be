#pragma once
// The batching benchmark's hand-built copy of the split's output shape. It lives in a file of its
// own so that the extra moves it compiles do not change how the benchmark's floor is inlined.

#include <cstddef>
#include <tuple>
#include <vector>

#include "features/sync/drive/batch_round/chunking.hpp"

namespace tovel::bench_shape {

// The split's output for the benchmark's legs built by hand, without counting anything: every leg
// moved once into one list, each run of nine ordinary legs a batch, and each sliced leg (every
// tenth) cut into two one-leg batches, its first chunk in a new upload list and the leg keeping the
// last entry.
sync::PushBatches move_into_split_shape(std::vector<sync::PageLeg> source);

// Each batch as its leg count and frame count and whether it travels alone, to compare two ways of
// building the same shape.
std::vector<std::tuple<std::size_t, std::size_t, bool>> shape_of(const sync::PushBatches& batches);

}  // namespace tovel::bench_shape
