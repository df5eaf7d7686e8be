/*
 * Builds by hand the batches the split gives when every tenth leg is sliced, and reduces such
 * batches to plain tuples for comparison. Legs go into one flat list, while two parallel lists
 * hold each batch's end and its alone flag. The source legs are consumed on the way.
 */
#include "shape_peer.hpp"

#include <iterator>

namespace tovel::bench_shape {

using sync::PageLeg;

sync::PushBatches move_into_split_shape(std::vector<PageLeg> source) {
  sync::PushBatches out;
  // Slicing adds one leg in ten, which the spare eighth covers: 10,000 legs become 11,000, within
  // the 11,250 reserved.
  out.legs.reserve(source.size() + source.size() / 8);
  out.ends.reserve(source.size());
  out.alone.reserve(source.size());
  // An end is one past the batch's last leg: the first ten source legs give the ends 9, 10 and 11.
  const auto end_batch = [&](bool alone) {
    out.ends.push_back(out.legs.size());
    out.alone.push_back(alone);
  };
  std::size_t open = 0;
  for (std::size_t i = 9; i < source.size(); i += 10) {
    for (std::size_t j = open; j < i; ++j) out.legs.push_back(std::move(source[j]));
    if (open < i) end_batch(false);
    open = i + 1;
    PageLeg& leg = source[i];
    // Two entries of 66,000 bytes travel one a slice; of three of 50,000, the first two share one.
    const auto cut = leg.upload.begin() + static_cast<std::ptrdiff_t>(leg.upload.size() - 1);
    PageLeg& slice = out.legs.emplace_back();
    slice.page = leg.page;
    slice.upload.assign(std::make_move_iterator(leg.upload.begin()), std::make_move_iterator(cut));
    end_batch(true);
    leg.upload.erase(leg.upload.begin(), cut);
    // A tally set for the whole list no longer fits what the erase left.
    leg.upload_tally.reset();
    out.legs.push_back(std::move(leg));
    end_batch(true);
  }
  for (std::size_t j = open; j < source.size(); ++j) out.legs.push_back(std::move(source[j]));
  if (open < source.size()) end_batch(false);
  return out;
}

std::vector<std::tuple<std::size_t, std::size_t, bool>> shape_of(const sync::PushBatches& batches) {
  std::vector<std::tuple<std::size_t, std::size_t, bool>> shape;
  shape.reserve(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    std::size_t frames = 0;
    for (const PageLeg& leg : batches.batch(b)) frames += leg.upload.size();
    shape.emplace_back(batches.batch(b).size(), frames, batches.alone[b]);
  }
  return shape;
}

}  // namespace tovel::bench_shape
