#include "features/sync/drive/batch_round/chunking.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round";
constexpr std::size_t kPrefetchAhead = 16;

std::uint64_t entries_of(const std::optional<VersionVector>& vv) { return vv ? vv->entries().size() : 0; }

struct Isolated {
  PageId page{};
  std::string reason;
};

// Moves the non-upload parts out of `leg` into a leg of the same page with no upload entries.
PageLeg take_page_parts(PageLeg& leg) {
  PageLeg parts;
  parts.page = leg.page;
  parts.report = std::exchange(leg.report, std::nullopt);
  parts.have = std::exchange(leg.have, std::nullopt);
  parts.continue_at = std::exchange(leg.continue_at, std::nullopt);
  parts.want_snapshot = std::exchange(leg.want_snapshot, false);
  parts.want_compaction = std::exchange(leg.want_compaction, false);
  parts.snapshot = std::exchange(leg.snapshot, std::nullopt);
  parts.descent = std::exchange(leg.descent, std::nullopt);
  parts.compaction = std::exchange(leg.compaction, std::nullopt);
  parts.commit = std::exchange(leg.commit, std::nullopt);
  return parts;
}

// Cuts the leg into slices that travel alone: the leg keeps its first chunk, the further slices are
// appended to `further` (and taken off again when the page cannot be sent), and the page's other
// parts ride on the last slice or, when that is too large, on a frameless slice of their own. The
// reason the page cannot be sent, if it cannot.
std::optional<std::string> slice_page(PageLeg& leg, const BatchingCaps& caps, std::vector<PageLeg>& further) {
  const std::vector<std::size_t> starts = upload_chunk_starts(leg.upload, caps.chunk);
  for (std::size_t c = 0; c <= starts.size(); ++c) {
    const std::size_t begin = c == 0 ? 0 : starts[c - 1];
    const std::size_t end = c == starts.size() ? leg.upload.size() : starts[c];
    if (end - begin != 1) continue;
    const std::uint64_t bound = 4 * leg.upload[begin].ciphertext.size() + 2048;
    if (bound > caps.alone.estimate) {
      return "page " + page_id_debug(leg.page) + " cannot be pushed: one envelope encodes to at most " +
             std::to_string(bound) + " bytes, past the relay's " + std::to_string(caps.alone.estimate) +
             " byte request limit";
    }
  }
  const std::size_t first_further = further.size();
  for (std::size_t c = 0; c < starts.size(); ++c) {
    const auto begin = leg.upload.begin() + static_cast<std::ptrdiff_t>(starts[c]);
    const auto end = c + 1 == starts.size() ? leg.upload.end()
                                            : leg.upload.begin() + static_cast<std::ptrdiff_t>(starts[c + 1]);
    PageLeg slice;
    slice.page = leg.page;
    slice.upload.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
    further.push_back(std::move(slice));
  }
  if (!starts.empty()) {
    leg.upload.erase(leg.upload.begin() + static_cast<std::ptrdiff_t>(starts.front()), leg.upload.end());
    PageLeg& last = further.back();
    last = attach_page_parts(std::move(last), take_page_parts(leg));
  }
  PageLeg& last = starts.empty() ? leg : further.back();
  if (within_caps(caps.alone, 1, page_leg_cost(last))) return std::nullopt;
  // The last chunk and the other parts together are too large: the parts travel in a frameless
  // slice of their own.
  PageLeg frameless = take_page_parts(last);
  if (!within_caps(caps.alone, 1, page_leg_cost(frameless))) {
    further.resize(first_further);
    return "page " + page_id_debug(leg.page) +
           " cannot be pushed: its non-upload legs do not fit one request even alone";
  }
  further.push_back(std::move(frameless));
  return std::nullopt;
}

// The reason a leg must be isolated before anything else is looked at: an entry longer than any
// request may carry.
std::optional<std::string> oversized_change(const PageLeg& leg, std::uint64_t cap) {
  for (const batch::Envelope& entry : leg.upload) {
    if (entry.ciphertext.size() <= cap) continue;
    return "note " + page_id_debug(leg.page) + " can't be uploaded: a change at (" + std::to_string(entry.actor) +
           ", " + std::to_string(entry.seq) + ") is " + std::to_string(entry.ciphertext.size()) +
           " bytes, over the relay's " + std::to_string(cap) +
           "-byte limit, and it can't be resent smaller. Start a fresh synced copy of this vault";
  }
  return std::nullopt;
}

// Why a leg without upload entries cannot travel even alone, if it cannot.
std::optional<std::string> frameless_refusal(const PageLeg& leg, const LegCost& cost, const BatchCaps& alone) {
  if (cost.coordinates > alone.coordinates) {
    return "page " + page_id_debug(leg.page) + " cannot be pushed: its legs carry " +
           std::to_string(cost.coordinates) + " version-vector coordinates, past the relay's " + std::to_string(alone.coordinates) +
           " coordinate limit";
  }
  const std::uint64_t estimate = request_estimate(1, {0, cost.coordinates, cost.payload});
  if (estimate > alone.estimate) {
    return "page " + page_id_debug(leg.page) + " cannot be pushed: its legs encode to at most " +
           std::to_string(estimate) + " bytes, past the relay's " + std::to_string(alone.estimate) + " byte request limit";
  }
  return std::nullopt;
}

void add_cost(LegCost& into, const LegCost& more) {
  into.frames += more.frames;
  into.coordinates += more.coordinates;
  into.payload += more.payload;
}

}  // namespace

LegCost page_leg_cost(const PageLeg& leg) {
  LegCost cost;
  cost.frames = leg.upload.size();
  cost.coordinates = entries_of(leg.report) + entries_of(leg.have);
  if (leg.compaction) cost.coordinates += leg.compaction->cut.entries().size();
  if (leg.descent) cost.coordinates += leg.descent->want.entries().size() + leg.descent->from.entries().size();
  for (const batch::Envelope& entry : leg.upload) cost.payload += entry.ciphertext.size();
  return cost;
}

std::uint64_t request_estimate(std::uint64_t pages, const LegCost& cost) {
  return 1024 * pages + 512 * cost.frames + 48 * cost.coordinates + 4 * cost.payload + 512;
}

bool within_caps(const BatchCaps& caps, std::uint64_t pages, const LegCost& cost) {
  return cost.frames <= caps.frames && cost.coordinates <= caps.coordinates && pages <= caps.pages &&
         request_estimate(pages, cost) <= caps.estimate;
}

std::vector<std::size_t> upload_chunk_starts(std::span<const batch::Envelope> upload, const BatchCaps& caps) {
  std::vector<std::size_t> starts;
  std::uint64_t frames = 0, payload = 0;
  for (std::size_t i = 0; i < upload.size(); ++i) {
    const std::uint64_t length = upload[i].ciphertext.size();
    if (frames > 0 && !within_caps(caps, 1, {frames + 1, 0, payload + length})) {
      starts.push_back(i);
      frames = payload = 0;
    }
    frames += 1;
    payload += length;
  }
  return starts;
}

PageLeg attach_page_parts(PageLeg slice, PageLeg parts) {
  PageLeg taken = take_page_parts(parts);
  taken.page = slice.page;
  taken.upload = std::move(slice.upload);
  return taken;
}

namespace {

// The open shared batch of a split, with its running totals.
class BatchBuilder {
 public:
  BatchBuilder(PushBatches& out, const BatchCaps& shared) : out_(out), shared_(shared) {}

  void add_shared(PageLeg&& leg, const LegCost& cost) {
    LegCost totals = totals_;
    add_cost(totals, cost);
    // The page cap holds the batch at 64 legs along with the frame, coordinate and estimate caps.
    if (!open_.empty() && !within_caps(shared_, open_.size() + 1, totals)) {
      close();
      totals = cost;
    }
    if (open_.empty()) open_.reserve(shared_.pages);
    open_.push_back(std::move(leg));
    totals_ = totals;
  }
  void add_alone(PageLeg&& leg) {
    close();
    std::vector<PageLeg> single;
    single.push_back(std::move(leg));
    out_.batches.push_back(std::move(single));
    out_.alone.push_back(true);
  }
  void close() {
    if (open_.empty()) return;
    out_.batches.push_back(std::move(open_));
    out_.alone.push_back(false);
    open_ = {};
    totals_ = {};
  }

 private:
  PushBatches& out_;
  BatchCaps shared_;
  std::vector<PageLeg> open_;
  LegCost totals_;
};

}  // namespace

Result<PushBatches> split_page_legs(SyncDb& db, std::string_view local_id, std::vector<PageLeg> legs,
                                   const BatchingCaps& caps) {
  PushBatches out;
  BatchBuilder builder(out, caps.shared);
  std::vector<Isolated> isolated;
  std::vector<PageLeg> further;  // a sliced page's slices after its first, reused from page to page
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // The costs read every leg's upload list, each its own allocation: ask for a later leg's list
    // while this one is counted.
    if (i + kPrefetchAhead < legs.size()) {
      const auto& ahead = legs[i + kPrefetchAhead].upload;
      const char* from = reinterpret_cast<const char*>(ahead.data());
      const char* to = reinterpret_cast<const char*>(ahead.data() + std::min<std::size_t>(ahead.size(), 16));
      for (; from < to; from += 64) __builtin_prefetch(from);
    }
    PageLeg& leg = legs[i];
    const LegCost cost = page_leg_cost(leg);
    // No entry can pass the cap unless the entries together do.
    if (cost.payload > caps.upload_entry) {
      if (auto reason = oversized_change(leg, caps.upload_entry)) {
        isolated.push_back({leg.page, std::move(*reason)});
        continue;
      }
    }
    if (within_caps(caps.shared, 1, cost)) {
      builder.add_shared(std::move(leg), cost);
      continue;
    }
    if (leg.upload.empty()) {
      if (auto reason = frameless_refusal(leg, cost, caps.alone)) {
        isolated.push_back({leg.page, std::move(*reason)});
      } else {
        builder.add_alone(std::move(leg));
      }
      continue;
    }
    further.clear();
    if (auto reason = slice_page(leg, caps, further)) {
      isolated.push_back({leg.page, std::move(*reason)});
      continue;
    }
    builder.add_alone(std::move(leg));
    for (PageLeg& slice : further) builder.add_alone(std::move(slice));
  }
  builder.close();
  for (const Isolated& page : isolated) {
    log::warn(kTarget, "page cannot be pushed; isolating it",
              {{"page", page_id_debug(page.page)}, {"reason", page.reason}});
    if (auto noted = note_failure(db, local_id, page.page); !noted) return std::unexpected(std::move(noted.error()));
  }
  return out;
}

std::optional<std::vector<PageLeg>> next_push_batch(PushBatches& source) {
  if (source.next >= source.batches.size()) return std::nullopt;
  return std::move(source.batches[source.next++]);
}

}  // namespace tovel::sync
