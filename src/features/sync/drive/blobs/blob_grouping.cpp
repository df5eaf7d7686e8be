/*
 * Plans a batch in two steps that share one BlobGrouping: blobs are grouped by estimate first, and
 * each container's true size is checked once it is encoded, which can still add its blobs to the
 * staged list. The staged list is therefore complete only after the last container has been
 * checked.
 */
#include "features/sync/drive/blobs/blob_grouping.hpp"

#include "kernel/log/log.hpp"

namespace tovel::sync {

BlobGrouping group_page_blobs(std::span<const BlobSizing> blobs) {
  BlobGrouping out;
  std::size_t running = 0;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const BlobSizing& blob = blobs[i];
    if (blob.staged_session || blob.estimate > kBlobPackingThreshold) {
      out.staged.push_back(i);
      continue;
    }
    // Both terms are at most the threshold, so the sum cannot wrap.
    if (out.containers.empty() || running + blob.estimate > kBlobPackingThreshold) {
      // Estimates of 600,000, 400,000 and 100,000 give one container of 1,000,000 and a second for
      // the last blob, as 1,100,000 would pass 1,044,480.
      out.containers.emplace_back();
      running = 0;
    }
    out.containers.back().push_back(i);
    running += blob.estimate;
  }
  return out;
}

bool admit_container(BlobGrouping& grouping, std::size_t container, std::size_t encoded) {
  if (encoded <= kBlobRequestCap) return true;
  const std::vector<std::size_t>& blobs = grouping.containers.at(container);
  log::warn("tovel::sync::drive::blobs", "a packed blob container over-ran the request cap; staging its blobs instead",
            {{"encoded", encoded}, {"cap", kBlobRequestCap}, {"blobs", blobs.size()}});
  // The container stays in the plan, so the indices of later ones keep their meaning; the caller
  // must skip it on false.
  grouping.staged.insert(grouping.staged.end(), blobs.begin(), blobs.end());
  return false;
}

}  // namespace tovel::sync
