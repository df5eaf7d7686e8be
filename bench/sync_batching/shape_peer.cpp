#include "shape_peer.hpp"

#include <iterator>

namespace tovel::bench_shape {

using sync::PageLeg;

std::vector<std::vector<PageLeg>> move_into_split_shape(std::vector<PageLeg> source) {
  std::vector<std::vector<PageLeg>> out;
  out.reserve(source.size());
  const auto run_from = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    const auto first = source.begin() + static_cast<std::ptrdiff_t>(from);
    out.emplace_back().assign(std::make_move_iterator(first),
                              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(to - from)));
  };
  std::size_t open = 0;
  for (std::size_t i = 9; i < source.size(); i += 10) {
    run_from(open, i);
    open = i + 1;
    PageLeg& leg = source[i];
    // Two entries of 66,000 bytes travel one a slice; of three of 50,000, the first two share one.
    const auto cut = leg.upload.begin() + static_cast<std::ptrdiff_t>(leg.upload.size() - 1);
    std::vector<PageLeg>& head = out.emplace_back();
    head.reserve(1);
    PageLeg& slice = head.emplace_back();
    slice.page = leg.page;
    slice.upload.assign(std::make_move_iterator(leg.upload.begin()), std::make_move_iterator(cut));
    leg.upload.erase(leg.upload.begin(), cut);
    leg.upload_tally.reset();
    std::vector<PageLeg>& tail = out.emplace_back();
    tail.reserve(1);
    tail.push_back(std::move(leg));
  }
  run_from(open, source.size());
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> shape_of(const std::vector<std::vector<PageLeg>>& batches) {
  std::vector<std::pair<std::size_t, std::size_t>> shape;
  shape.reserve(batches.size());
  for (const auto& batch : batches) {
    std::size_t frames = 0;
    for (const PageLeg& leg : batch) frames += leg.upload.size();
    shape.emplace_back(batch.size(), frames);
  }
  return shape;
}

}  // namespace tovel::bench_shape
