#include "features/sync/drive/batch_round/chunking.hpp"

#include <string>
#include <utility>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round";

std::uint64_t entries_of(const std::optional<VersionVector>& vv) { return vv ? vv->entries().size() : 0; }

struct Isolated {
  PageId page{};
  std::string reason;
};

// The page's legs as slices that travel alone, or the reason it cannot be sent.
struct Sliced {
  std::vector<PageLeg> slices;
  std::optional<std::string> refusal;
};

// Cuts the upload entries into chunks in order: an entry opens a new chunk once the open one holds
// the frame cap or would pass the estimate with it.
std::vector<std::vector<batch::Envelope>> cut_chunks(std::vector<batch::Envelope>& upload, const BatchCaps& caps) {
  std::vector<std::vector<batch::Envelope>> chunks;
  std::uint64_t payload = 0;
  for (batch::Envelope& entry : upload) {
    const std::uint64_t length = entry.ciphertext.size();
    if (chunks.empty() || !within_caps(caps, 1, {chunks.back().size() + 1, 0, payload + length})) {
      chunks.emplace_back();
      payload = 0;
    }
    chunks.back().push_back(std::move(entry));
    payload += length;
  }
  return chunks;
}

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

Sliced slice_page(PageLeg leg, const BatchingCaps& caps) {
  const std::string page = page_id_debug(leg.page);
  Sliced out;
  std::vector<std::vector<batch::Envelope>> chunks = cut_chunks(leg.upload, caps.chunk);
  for (const auto& chunk : chunks) {
    if (chunk.size() != 1) continue;
    const std::uint64_t bound = 4 * chunk.front().ciphertext.size() + 2048;
    if (bound > caps.alone.estimate) {
      out.refusal = "page " + page + " cannot be pushed: one envelope encodes to at most " + std::to_string(bound) +
                    " bytes, past the relay's " + std::to_string(caps.alone.estimate) + " byte request limit";
      return out;
    }
  }
  PageLeg parts = take_page_parts(leg);
  out.slices.reserve(chunks.size() + 1);
  for (auto& chunk : chunks) {
    PageLeg slice;
    slice.page = leg.page;
    slice.upload = std::move(chunk);
    out.slices.push_back(std::move(slice));
  }
  PageLeg& last = out.slices.back();
  last = attach_page_parts(std::move(last), std::move(parts));
  if (within_caps(caps.alone, 1, page_leg_cost(last))) return out;
  // The last chunk and the other parts together are too large: the parts travel in a frameless
  // slice of their own.
  PageLeg frameless = take_page_parts(last);
  if (!within_caps(caps.alone, 1, page_leg_cost(frameless))) {
    out.slices.clear();
    out.refusal = "page " + page + " cannot be pushed: its non-upload legs do not fit one request even alone";
    return out;
  }
  out.slices.push_back(std::move(frameless));
  return out;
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
  const std::string page = page_id_debug(leg.page);
  if (cost.coordinates > alone.coordinates) {
    return "page " + page + " cannot be pushed: its legs carry " + std::to_string(cost.coordinates) +
           " version-vector coordinates, past the relay's " + std::to_string(alone.coordinates) +
           " coordinate limit";
  }
  const std::uint64_t estimate = request_estimate(1, {0, cost.coordinates, cost.payload});
  if (estimate > alone.estimate) {
    return "page " + page + " cannot be pushed: its legs encode to at most " + std::to_string(estimate) +
           " bytes, past the relay's " + std::to_string(alone.estimate) + " byte request limit";
  }
  return std::nullopt;
}

void add_cost(LegCost& into, const LegCost& more) {
  into.frames += more.frames;
  into.coordinates += more.coordinates;
  into.payload += more.payload;
}

std::vector<PageLeg> close_open_batch(PushBatches& source) {
  source.open_cost = {};
  return std::exchange(source.open, {});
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

PageLeg attach_page_parts(PageLeg slice, PageLeg parts) {
  PageLeg taken = take_page_parts(parts);
  taken.page = slice.page;
  taken.upload = std::move(slice.upload);
  return taken;
}

Result<PushBatches> split_page_legs(SyncDb& db, std::string_view local_id, std::vector<PageLeg> legs,
                                   const BatchingCaps& caps) {
  PushBatches out;
  out.shared = caps.shared;
  out.legs.reserve(legs.size());
  std::vector<Isolated> isolated;
  for (PageLeg& leg : legs) {
    if (auto reason = oversized_change(leg, caps.upload_entry)) {
      isolated.push_back({leg.page, std::move(*reason)});
      continue;
    }
    const LegCost cost = page_leg_cost(leg);
    if (within_caps(caps.shared, 1, cost)) {
      out.legs.push_back({std::move(leg), false});
      continue;
    }
    if (leg.upload.empty()) {
      if (auto reason = frameless_refusal(leg, cost, caps.alone)) {
        isolated.push_back({leg.page, std::move(*reason)});
      } else {
        out.legs.push_back({std::move(leg), true});
      }
      continue;
    }
    const PageId page = leg.page;
    Sliced sliced = slice_page(std::move(leg), caps);
    if (sliced.refusal) {
      isolated.push_back({page, std::move(*sliced.refusal)});
      continue;
    }
    for (PageLeg& slice : sliced.slices) out.legs.push_back({std::move(slice), true});
  }
  for (const Isolated& page : isolated) {
    log::warn(kTarget, "page cannot be pushed; isolating it",
              {{"page", page_id_debug(page.page)}, {"reason", page.reason}});
    if (auto noted = note_failure(db, local_id, page.page); !noted) return std::unexpected(std::move(noted.error()));
  }
  return out;
}

std::optional<std::vector<PageLeg>> next_push_batch(PushBatches& source) {
  for (;;) {
    PageLeg leg;
    bool alone = false;
    if (source.held_back) {
      leg = std::move(*source.held_back);
      source.held_back.reset();
      alone = true;
    } else if (source.next < source.legs.size()) {
      QueuedLeg& queued = source.legs[source.next++];
      leg = std::move(queued.leg);
      alone = queued.alone;
    } else {
      if (source.open.empty()) return std::nullopt;
      return close_open_batch(source);
    }
    if (alone) {
      if (!source.open.empty()) {
        source.held_back = std::move(leg);
        return close_open_batch(source);
      }
      std::vector<PageLeg> single;
      single.push_back(std::move(leg));
      return single;
    }
    const LegCost cost = page_leg_cost(leg);
    LegCost totals = source.open_cost;
    add_cost(totals, cost);
    // The page cap holds the batch at 64 legs along with the frame, coordinate and estimate caps.
    if (!source.open.empty() && !within_caps(source.shared, source.open.size() + 1, totals)) {
      std::vector<PageLeg> full = std::exchange(source.open, {});
      source.open.push_back(std::move(leg));
      source.open_cost = cost;
      return full;
    }
    source.open.push_back(std::move(leg));
    source.open_cost = totals;
  }
}

}  // namespace tovel::sync
