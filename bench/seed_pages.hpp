#pragma once
// What the sync store benchmarks share when seeding a store: a set-up step that throws on failure
// (a benchmark has no error path) and page ids numbered in order.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::bench {

inline void check(const Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
}

// Page `i` of a seeded store: distinct for i below 2^24, sorted as i is.
inline sync::PageId numbered_page(int i) {
  sync::PageId page{};
  page[0] = static_cast<std::uint8_t>(i >> 16);
  page[1] = static_cast<std::uint8_t>(i >> 8);
  page[2] = static_cast<std::uint8_t>(i);
  page[15] = 1;
  return page;
}

}  // namespace tovel::bench
