#pragma once
// Turning a round's page entries into POST /sync requests the relay accepts, from counts alone
// (nothing is encoded): a page whose entries are too large is cut into slices that travel alone, a
// page that can never be sent is set aside in the failures set, and the rest share batches under
// fixed caps. Legs are moved from the split into the batches, never copied.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/sync_db.hpp"

namespace tovel::sync {

// One page's share of a request: the batch exchange's page entry.
using PageLeg = batch::PageRequest;

// What batching counts of a leg: upload entries, version-vector coordinates (report, have,
// compaction cut, both descent maps) and the upload ciphertext bytes.
struct LegCost {
  std::uint64_t frames = 0;
  std::uint64_t coordinates = 0;
  std::uint64_t payload = 0;
  friend bool operator==(const LegCost&, const LegCost&) = default;
};

LegCost page_leg_cost(const PageLeg& leg);
// The same cost, with the frames and payload taken from the leg's upload tally while the tally still
// counts as many entries as the list holds; otherwise read from the entries as above.
LegCost counted_leg_cost(const PageLeg& leg);
// Gives the leg `upload` with its tally, counted now, while the builder's copy is still in cache.
void set_leg_upload(PageLeg& leg, std::vector<batch::Envelope> upload);
// The request body's size bound for that many page entries of that cost.
std::uint64_t request_estimate(std::uint64_t pages, const LegCost& cost);

// An inclusive bound on what one request may carry.
struct BatchCaps {
  std::uint64_t frames = 0;
  std::uint64_t coordinates = 0;
  std::uint64_t pages = 0;
  std::uint64_t estimate = 0;
};
inline constexpr std::uint64_t kUncounted = UINT64_MAX;
// A shared batch, and a whole leg that may join one.
inline constexpr BatchCaps kSharedBatchCaps{2048, 2048, 64, 524'288};
// One page's chunk of upload entries.
inline constexpr BatchCaps kChunkCaps{2048, kUncounted, 1, 524'288};
// A slice that travels alone; its estimate bound is the relay's request limit.
inline constexpr BatchCaps kAloneCaps{8192, 4096, 1, 1'048'576};
// The longest ciphertext one upload entry may have.
inline constexpr std::uint64_t kUploadEntryCap = 131'072;

bool within_caps(const BatchCaps& caps, std::uint64_t pages, const LegCost& cost);

// Where each chunk of an upload list after the first begins: an entry joins the open chunk unless
// the chunk would pass `caps` with it (counted as one page of frames and payload only); the first
// entry of a chunk always joins, however large.
std::vector<std::size_t> upload_chunk_starts(std::span<const batch::Envelope> upload, const BatchCaps& caps);

// The whole table the split and the batches work under; the relay's unless a caller says otherwise.
struct BatchingCaps {
  BatchCaps shared = kSharedBatchCaps;
  BatchCaps chunk = kChunkCaps;
  BatchCaps alone = kAloneCaps;
  std::uint64_t upload_entry = kUploadEntryCap;
};
inline constexpr BatchingCaps kRelayCaps{};

// The batch source. The split places every leg as it counts it, so that each leg is read and moved
// once: a leg that may share a batch joins the open one unless the batch would pass the caps with
// it, and a leg or slice that travels alone closes the open batch and goes in one of its own. All
// batches' legs sit in one list, batch after batch, so that placing a leg is one move and no batch
// is a list of its own.
struct PushBatches {
  std::vector<PageLeg> legs;       // every batch's legs, in the order they travel
  std::vector<std::size_t> ends;   // per batch: where its legs end in `legs`
  std::vector<bool> alone;         // per batch: whether it holds a leg that travels alone
  std::size_t next = 0;            // the next batch to give

  std::size_t size() const { return ends.size(); }
  std::span<PageLeg> batch(std::size_t b) { return std::span<PageLeg>(legs).subspan(begin_of(b), count_of(b)); }
  std::span<const PageLeg> batch(std::size_t b) const {
    return std::span<const PageLeg>(legs).subspan(begin_of(b), count_of(b));
  }

 private:
  std::size_t begin_of(std::size_t b) const { return b == 0 ? 0 : ends[b - 1]; }
  std::size_t count_of(std::size_t b) const { return ends[b] - begin_of(b); }
};

// Isolates pages that cannot be sent (logged, and put into the failures set without a reason) and
// cuts oversized pages into slices. Fails only when recording an isolated page fails.
Result<PushBatches> split_page_legs(SyncDb& db, std::string_view local_id, std::vector<PageLeg> legs,
                                   const BatchingCaps& caps = kRelayCaps);

// The next batch in leg order; none once the source is exhausted. The batch is a view of the
// source's legs, valid while the source lives; a caller may move the legs out of it.
std::optional<std::span<PageLeg>> next_push_batch(PushBatches& source);

// A batch's legs moved out of the source into a list of their own, for a caller that must own them.
std::vector<PageLeg> take_batch(std::span<PageLeg> batch);

// The slice with the page's non-upload parts (report, have, cursor, both flags, snapshot, descent,
// compaction, commit) taken from `parts`, replacing what it held there.
PageLeg attach_page_parts(PageLeg slice, PageLeg parts);

}  // namespace tovel::sync
