// How a batch of page blobs is split before anything is sent: blobs too big to pack, and blobs
// already part-way through a staged upload, go to the staged list; the rest fill containers in
// input order, each closed before the blob that would take its running estimate past the packing
// threshold. Decided over the size estimates alone, so that the plan can be checked without a relay.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tovel::sync {

// A container's estimate stays at or under this, which leaves room for its own framing under the
// request cap.
inline constexpr std::size_t kBlobPackingThreshold = 1'044'480;
// The largest container body the relay takes.
inline constexpr std::size_t kBlobRequestCap = 1'048'576;

struct BlobSizing {
  std::size_t estimate = 0;
  bool staged_session = false;
};

struct BlobGrouping {
  // Positions in the input, in input order; no container is empty.
  std::vector<std::vector<std::size_t>> containers;
  // Positions in the order they are to be staged.
  std::vector<std::size_t> staged;
};

BlobGrouping group_page_blobs(std::span<const BlobSizing> blobs);

// Whether the container, encoded to `encoded` bytes, may be posted. One over the request cap is
// logged and its blobs appended to the staged list, in their order; nothing of it is refused.
bool admit_container(BlobGrouping& grouping, std::size_t container, std::size_t encoded);

}  // namespace tovel::sync
