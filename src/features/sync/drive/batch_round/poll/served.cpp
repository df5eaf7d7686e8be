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

ServedOpener::ServedOpener(KeyView key, const VaultId& vault, std::span<const batch::PageResult> results,
                           const std::vector<bool>& take, std::size_t floor)
    : key_(key), vault_(vault), results_(results), out_(results.size()),
      done_(std::make_unique<std::atomic<bool>[]>(results.size())) {
  std::size_t frames = 0;
  for (std::size_t i = 0; i < results.size() && i < take.size(); ++i) {
    if (!take[i] || results[i].download.empty()) continue;
    pages_.push_back(i);
    frames += results[i].download.size();
  }
  if (frames == 0 || frames < floor) {
    pages_.clear();
    return;
  }
  // Every list is sized before any thread starts, and each is written by the one thread that took
  // its page; the encoding is made there too, off the thread that applies the frames in order.
  for (const std::size_t i : pages_) out_[i].resize(results[i].download.size());
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kOpenThreads);
  for (unsigned t = 0; t < threads; ++t) helpers_.push_back(std::async(std::launch::async, [this] { open_pages(); }));
}

ServedOpener::~ServedOpener() {
  stop_.store(true, std::memory_order_relaxed);
  for (auto& helper : helpers_) helper.wait();
}

void ServedOpener::open_pages() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= pages_.size()) return;
    const std::size_t i = pages_[k];
    const batch::PageResult& result = results_[i];
    // Left to the applying thread, which opens each frame as it would without this, when the opens
    // could not be done here.
    if (auto opened = open_frames_ahead(key_, vault_, result.page, result.download); opened.size() == out_[i].size()) {
      out_[i] = std::move(opened);
    }
    done_[i].store(true, std::memory_order_release);
    done_[i].notify_all();
  }
}

std::span<std::optional<FrameAhead>> ServedOpener::frames(std::size_t index) {
  // Whether a list is filled is read from the taken results, which stay as they are once the
  // threads start, never from the list itself, which its thread may be replacing.
  if (!std::ranges::binary_search(pages_, index)) return {};
  while (!done_[index].load(std::memory_order_acquire)) done_[index].wait(false, std::memory_order_acquire);
  return out_[index];
}

std::vector<std::vector<std::optional<FrameAhead>>> ServedOpener::take_all() {
  for (std::size_t i = 0; i < out_.size(); ++i) (void)frames(i);
  return std::move(out_);
}

std::vector<std::vector<std::optional<FrameAhead>>> open_served_frames(KeyView key, const VaultId& vault,
                                                                        std::span<const batch::PageResult> results,
                                                                        const std::vector<bool>& take,
                                                                        std::size_t floor) {
  return ServedOpener(key, vault, results, take, floor).take_all();
}

}  // namespace tovel::sync
