#include "features/sync/drive/batch_round/poll/served.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "features/sync/drive/pages/frames.hpp"
#include "features/sync/drive/pages/residency.hpp"

namespace tovel::sync {

bool served_window_closes_gap(const PageState& page, const VersionVector& server_vv,
                              std::span<const Envelope> served) {
  if (server_vv.get(page.actor).value_or(0) >= page.next_seq) return false;
  VersionVector covered = page_have_vector(page);
  for (const Envelope& frame : served) {
    std::uint64_t& seq = covered.entries()[frame.actor];
    seq = std::max(seq, frame.seq);
  }
  for (const auto& [actor, seq] : server_vv.entries()) {
    if (seq > covered.get(actor).value_or(0)) return false;
  }
  return true;
}

Result<WindowPage> apply_served_frames(PageState& page, KeyView key, std::span<const Envelope> served,
                                       std::span<std::optional<FrameAhead>> opened) {
  WindowPage out;
  out.page = page.page;
  const bool ahead = opened.size() == served.size();
  for (std::size_t i = 0; i < served.size(); ++i) {
    FrameAhead* done = ahead && opened[i] ? &*opened[i] : nullptr;
    if (auto applied = apply_opened_page_frames(page, key, served[i], done ? &done->op : nullptr, out.frames,
                                                done ? &done->bytes : nullptr);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  out.frontier = page.frontier;
  return out;
}

namespace {

constexpr unsigned kOpenThreads = 4;

}  // namespace

std::vector<std::vector<std::optional<FrameAhead>>> open_served_frames(KeyView key, const VaultId& vault,
                                                                        std::span<const batch::PageResult> results,
                                                                        const std::vector<bool>& take,
                                                                        std::size_t floor) {
  std::vector<std::vector<std::optional<FrameAhead>>> out(results.size());
  struct Slot {
    std::size_t result, frame;
  };
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < results.size() && i < take.size(); ++i) {
    if (!take[i]) continue;
    for (std::size_t j = 0; j < results[i].download.size(); ++j) slots.push_back(Slot{i, j});
  }
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kOpenThreads);
  if (slots.empty() || slots.size() < floor) return out;
  for (std::size_t i = 0; i < results.size() && i < take.size(); ++i) {
    if (take[i]) out[i].resize(results[i].download.size());
  }
  // Every slot is written by one thread only, into lists sized before any thread starts. The
  // encoding is made here too, off the thread that applies the frames in order.
  const auto open_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const batch::PageResult& result = results[slots[k].result];
      const Envelope& envelope = result.download[slots[k].frame];
      out[slots[k].result][slots[k].frame].emplace(
          FrameAhead{open_op_frame(key, vault, result.page, envelope), envelope.encode()});
    }
  };
  const std::size_t share = (slots.size() + threads - 1) / threads;
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t from = std::min(slots.size(), t * share);
    const std::size_t to = std::min(slots.size(), from + share);
    helpers.push_back(std::async(std::launch::async, open_range, from, to));
  }
  open_range(0, std::min(slots.size(), share));
  for (auto& helper : helpers) helper.get();
  return out;
}

}  // namespace tovel::sync
