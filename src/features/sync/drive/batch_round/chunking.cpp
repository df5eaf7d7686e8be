#include "features/sync/drive/batch_round/chunking.hpp"

#include <algorithm>
#include <iterator>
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

// Moves the non-upload parts out of `from` into `to`, leaving them absent in `from`.
void move_page_parts(PageLeg& from, PageLeg& to) {
  to.report = std::exchange(from.report, std::nullopt);
  to.have = std::exchange(from.have, std::nullopt);
  to.continue_at = std::exchange(from.continue_at, std::nullopt);
  to.want_snapshot = std::exchange(from.want_snapshot, false);
  to.want_compaction = std::exchange(from.want_compaction, false);
  to.snapshot = std::exchange(from.snapshot, std::nullopt);
  to.descent = std::exchange(from.descent, std::nullopt);
  to.compaction = std::exchange(from.compaction, std::nullopt);
  to.commit = std::exchange(from.commit, std::nullopt);
}

// Moves the parts `from` holds into `to`, which holds none, leaving them absent in `from`. Unlike
// move_page_parts it leaves absent parts alone, so a slice built fresh is written only where the
// page has something to carry.
template <class T>
void take_part(std::optional<T>& from, std::optional<T>& to) {
  if (!from) return;
  to = std::move(from);
  from.reset();
}

void take_present_parts(PageLeg& from, PageLeg& to) {
  take_part(from.report, to.report);
  take_part(from.have, to.have);
  take_part(from.continue_at, to.continue_at);
  to.want_snapshot = std::exchange(from.want_snapshot, false);
  to.want_compaction = std::exchange(from.want_compaction, false);
  take_part(from.snapshot, to.snapshot);
  take_part(from.descent, to.descent);
  take_part(from.compaction, to.compaction);
  take_part(from.commit, to.commit);
}

// Cuts the upload list into chunks: `starts` receives where each chunk begins, then the list's end.
// An entry joins the open chunk unless the chunk already holds the frame cap or would pass the
// estimate with it; the first entry of a chunk always joins. Returns the last chunk's payload.
std::uint64_t cut_chunks(std::span<const batch::Envelope> upload, const BatchCaps& caps,
                         std::vector<std::size_t>& starts) {
  starts.assign(1, 0);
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
  starts.push_back(upload.size());
  return payload;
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

namespace {

std::uint64_t coordinates_of(const PageLeg& leg) {
  std::uint64_t n = entries_of(leg.report) + entries_of(leg.have);
  if (leg.compaction) n += leg.compaction->cut.entries().size();
  if (leg.descent) n += leg.descent->want.entries().size() + leg.descent->from.entries().size();
  return n;
}

std::uint64_t payload_of(std::span<const batch::Envelope> upload) {
  std::uint64_t payload = 0;
  for (const batch::Envelope& entry : upload) payload += entry.ciphertext.size();
  return payload;
}

bool tally_holds(const PageLeg& leg) { return leg.upload_tally && leg.upload_tally->frames == leg.upload.size(); }

// The split asks these of every leg, some of them twice; defined here so that it inlines them
// rather than calling the exported forms below once or twice a leg.
inline std::uint64_t estimate_of(std::uint64_t pages, const LegCost& cost) {
  return 1024 * pages + 512 * cost.frames + 48 * cost.coordinates + 4 * cost.payload + 512;
}

inline bool fits(const BatchCaps& caps, std::uint64_t pages, const LegCost& cost) {
  return cost.frames <= caps.frames && cost.coordinates <= caps.coordinates && pages <= caps.pages &&
         estimate_of(pages, cost) <= caps.estimate;
}

inline LegCost leg_cost(const PageLeg& leg) {
  const std::uint64_t payload = tally_holds(leg) ? leg.upload_tally->payload : payload_of(leg.upload);
  return {leg.upload.size(), coordinates_of(leg), payload};
}

// Whether the split reads the leg's upload entries: for its cost when no tally holds, or to look for
// an oversized entry and cut the list when the tally shows it cannot share a batch.
bool reads_entries(const PageLeg& leg, const BatchingCaps& caps) {
  if (!tally_holds(leg)) return true;
  const PageLeg::UploadTally& tally = *leg.upload_tally;
  return tally.payload > caps.upload_entry || !fits(caps.shared, 1, {tally.frames, 0, tally.payload});
}

}  // namespace

LegCost page_leg_cost(const PageLeg& leg) { return {leg.upload.size(), coordinates_of(leg), payload_of(leg.upload)}; }

LegCost counted_leg_cost(const PageLeg& leg) { return leg_cost(leg); }

void set_leg_upload(PageLeg& leg, std::vector<batch::Envelope> upload) {
  leg.upload = std::move(upload);
  leg.upload_tally = PageLeg::UploadTally{leg.upload.size(), payload_of(leg.upload)};
}

std::uint64_t request_estimate(std::uint64_t pages, const LegCost& cost) { return estimate_of(pages, cost); }

bool within_caps(const BatchCaps& caps, std::uint64_t pages, const LegCost& cost) { return fits(caps, pages, cost); }

std::vector<std::size_t> upload_chunk_starts(std::span<const batch::Envelope> upload, const BatchCaps& caps) {
  std::vector<std::size_t> starts;
  cut_chunks(upload, caps, starts);
  // Only where the chunks after the first begin: neither the first chunk's start nor the list's end.
  starts.pop_back();
  starts.erase(starts.begin());
  return starts;
}

PageLeg attach_page_parts(PageLeg slice, PageLeg parts) {
  move_page_parts(parts, slice);
  return slice;
}

namespace {

// Places a split's legs into batches as it counts them: each leg is moved once, onto the end of the
// source's list, and a batch closes by recording where it ends. Slices are built in that list where
// they travel.
class BatchPlacer {
 public:
  BatchPlacer(std::size_t legs, const BatchingCaps& caps, PushBatches& out) : caps_(caps), out_(out) {
    // Without slices no leg takes more than one place or opens more than one batch. The list of legs
    // also has room for a slice per eight legs: growing it mid-split would move every leg placed so
    // far onto memory not yet touched.
    out_.legs.reserve(legs + legs / 8);
    out_.ends.reserve(legs);
    out_.alone.reserve(legs);
  }

  void add_shared(PageLeg&& leg, const LegCost& cost) {
    LegCost totals = totals_;
    add_cost(totals, cost);
    // The page cap holds the batch at 64 legs along with the frame, coordinate and estimate caps.
    if (open_ > 0 && !fits(caps_.shared, open_ + 1, totals)) {
      close();
      totals = cost;
    }
    out_.legs.push_back(std::move(leg));
    ++open_;
    totals_ = totals;
  }

  void add_alone(PageLeg&& leg) {
    close();
    out_.legs.push_back(std::move(leg));
    end_batch(true);
  }

  // Cuts the leg into slices that travel alone, in upload order: the page's other parts ride on the
  // last slice, which is then the leg itself keeping its last chunk, or, when that is too large, on a
  // frameless slice of their own while the leg keeps its first chunk. Nothing is placed when the page
  // cannot be sent; the reason is returned then. `later` is how many legs are still to be placed.
  std::optional<std::string> add_sliced(PageLeg& leg, const LegCost& cost, std::size_t later) {
    const std::uint64_t last_payload = cut_chunks(leg.upload, caps_.chunk, starts_);
    const std::size_t chunks = starts_.size() - 1;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (starts_[c + 1] - starts_[c] != 1) continue;
      const std::uint64_t bound = 4 * leg.upload[starts_[c]].ciphertext.size() + 2048;
      if (bound > caps_.alone.estimate) {
        return "page " + page_id_debug(leg.page) + " cannot be pushed: one envelope encodes to at most " +
               std::to_string(bound) + " bytes, past the relay's " + std::to_string(caps_.alone.estimate) +
               " byte request limit";
      }
    }
    // Every coordinate the leg carries is in its non-upload parts.
    const LegCost last{starts_[chunks] - starts_[chunks - 1], cost.coordinates, last_payload};
    const bool parts_ride = within_caps(caps_.alone, 1, last);
    if (!parts_ride && !within_caps(caps_.alone, 1, {0, cost.coordinates, 0})) {
      return "page " + page_id_debug(leg.page) +
             " cannot be pushed: its non-upload legs do not fit one request even alone";
    }
    close();
    make_room(chunks + (parts_ride ? 0 : 1), later);
    const auto entry_at = [&](PageLeg& from, std::size_t i) {
      return std::make_move_iterator(from.upload.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // The tally counted the whole list, not one chunk of it.
    leg.upload_tally.reset();
    if (parts_ride && chunks > 1) {
      // The last slice is the leg itself, which already holds the page's parts: the earlier chunks
      // leave for slices of their own and the leg keeps the last one.
      for (std::size_t c = 0; c + 1 < chunks; ++c) {
        PageLeg& slice = out_.legs.emplace_back();
        slice.page = leg.page;
        slice.upload.assign(entry_at(leg, starts_[c]), entry_at(leg, starts_[c + 1]));
        end_batch(true);
      }
      leg.upload.erase(leg.upload.begin(), leg.upload.begin() + static_cast<std::ptrdiff_t>(starts_[chunks - 1]));
      out_.legs.push_back(std::move(leg));
      end_batch(true);
      return std::nullopt;
    }
    // The leg keeps its first chunk and travels first; the slices after it take the rest of its list,
    // and the room made above keeps it in place while they are added.
    const std::size_t at = out_.legs.size();
    out_.legs.push_back(std::move(leg));
    end_batch(true);
    PageLeg& head = out_.legs[at];
    for (std::size_t c = 1; c < chunks; ++c) {
      PageLeg& slice = out_.legs.emplace_back();
      slice.page = head.page;
      slice.upload.assign(entry_at(head, starts_[c]), entry_at(head, starts_[c + 1]));
      end_batch(true);
    }
    if (!parts_ride) {
      PageLeg& parts_to = out_.legs.emplace_back();
      parts_to.page = head.page;
      take_present_parts(head, parts_to);
      end_batch(true);
    }
    head.upload.erase(head.upload.begin() + static_cast<std::ptrdiff_t>(starts_[1]), head.upload.end());
    return std::nullopt;
  }

  void close() {
    if (open_ == 0) return;
    end_batch(false);
    open_ = 0;
    totals_ = {};
  }

 private:
  void end_batch(bool alone) {
    out_.ends.push_back(out_.legs.size());
    out_.alone.push_back(alone);
  }

  // Room for `placing` more legs and batches now and one each for the `later` legs, so that the list
  // never moves while a slice is built from a leg in it, and grows seldom.
  void make_room(std::size_t placing, std::size_t later) {
    const std::size_t needed = out_.legs.size() + placing + later;
    if (needed <= out_.legs.capacity()) return;
    const std::size_t room = needed + later / 8;
    out_.legs.reserve(room);
    out_.ends.reserve(room);
    out_.alone.reserve(room);
  }

  const BatchingCaps& caps_;
  PushBatches& out_;
  std::size_t open_ = 0;             // the legs in the open shared batch, at the end of the list
  LegCost totals_;                   // the open batch's running totals
  std::vector<std::size_t> starts_;  // the chunks of the page being sliced, reused from page to page
};

}  // namespace

Result<PushBatches> split_page_legs(SyncDb& db, std::string_view local_id, std::vector<PageLeg> legs,
                                   const BatchingCaps& caps) {
  PushBatches out;
  BatchPlacer placer(legs.size(), caps, out);
  std::vector<Isolated> isolated;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // Each leg is read for its cost and then moved: ask for a later leg whole, so that both find it
    // in cache rather than one of them waiting on memory.
    if (i + kPrefetchAhead < legs.size()) {
      const char* from = reinterpret_cast<const char*>(&legs[i + kPrefetchAhead]);
      for (std::size_t line = 0; line < sizeof(PageLeg); line += 64) __builtin_prefetch(from + line);
    }
    // The entries of a leg without a tally are read for its cost, and those of a leg too large to
    // share a batch are read to cut it, each list its own allocation: ask for a nearer such leg's
    // list while this one is placed, once the leg itself was asked for and is likely in cache.
    if (i + kPrefetchAhead / 2 < legs.size() && reads_entries(legs[i + kPrefetchAhead / 2], caps)) {
      const auto& ahead = legs[i + kPrefetchAhead / 2].upload;
      const char* from = reinterpret_cast<const char*>(ahead.data());
      const char* to = reinterpret_cast<const char*>(ahead.data() + std::min<std::size_t>(ahead.size(), 16));
      for (; from < to; from += 64) __builtin_prefetch(from);
    }
    PageLeg& leg = legs[i];
    const LegCost cost = leg_cost(leg);
    // No entry can pass the cap unless the entries together do.
    if (cost.payload > caps.upload_entry) {
      if (auto reason = oversized_change(leg, caps.upload_entry)) {
        isolated.push_back({leg.page, std::move(*reason)});
        continue;
      }
    }
    if (fits(caps.shared, 1, cost)) {
      placer.add_shared(std::move(leg), cost);
      continue;
    }
    if (!leg.upload.empty()) {
      if (auto reason = placer.add_sliced(leg, cost, legs.size() - i - 1)) isolated.push_back({leg.page, std::move(*reason)});
    } else if (auto reason = frameless_refusal(leg, cost, caps.alone)) {
      isolated.push_back({leg.page, std::move(*reason)});
    } else {
      placer.add_alone(std::move(leg));
    }
  }
  placer.close();
  for (const Isolated& page : isolated) {
    log::warn(kTarget, "page cannot be pushed; isolating it",
              {{"page", page_id_debug(page.page)}, {"reason", page.reason}});
    if (auto noted = note_failure(db, local_id, page.page); !noted) return std::unexpected(std::move(noted.error()));
  }
  return out;
}

std::optional<std::span<PageLeg>> next_push_batch(PushBatches& source) {
  if (source.next >= source.size()) return std::nullopt;
  return source.batch(source.next++);
}

std::vector<PageLeg> take_batch(std::span<PageLeg> batch) {
  return std::vector<PageLeg>(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
}

}  // namespace tovel::sync
