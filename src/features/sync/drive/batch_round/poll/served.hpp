// Frames the relay served for a page in a poll: whether they close the gap between what the page
// holds and the relay's vector, and their application with what the store must take afterwards.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "features/sync/db/cursors.hpp"
#include "features/sync/client/batch/batch_types.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/drive/pages/frames.hpp"

namespace tovel::sync {

// False when the relay holds own seqs this device never minted (its entry for the device at or
// above the next own seq); otherwise whether the page's frontier, its own seqs and the served
// frames together reach every entry of `server_vv`.
bool served_window_closes_gap(const PageState& page, const VersionVector& server_vv,
                              std::span<const Envelope> served);

// Each served frame applied in served order; the integrated frames and the page's frontier after
// them, or the first error (nothing returned of the frames before it). `opened`, when it has one
// entry per served frame, holds their opens done ahead under the page's vault and id.
Result<WindowPage> apply_served_frames(PageState& page, KeyView key, std::span<const Envelope> served,
                                       std::span<std::optional<FrameAhead>> opened = {});

// Below this many frames a poll opens them as it applies them: the threads would not pay.
inline constexpr std::size_t kOpenAheadFloor = 512;

// The downloads of the results marked in `take`, opened ahead on a few threads under `vault` and
// each result's page, page by page in the results' order, so that the poll applies its first pages
// while later ones are still being opened. `key` and `results` must outlive it.
class ServedOpener {
 public:
  ServedOpener(KeyView key, const VaultId& vault, std::span<const batch::PageResult> results,
               const std::vector<bool>& take, std::size_t floor = kOpenAheadFloor);
  // Stops the threads at their current page and waits for them.
  ~ServedOpener();
  ServedOpener(const ServedOpener&) = delete;
  ServedOpener& operator=(const ServedOpener&) = delete;

  // Result `index`'s opens once they are done: one entry per frame of a taken result (left empty
  // when its open could not be done ahead), none for the others and none at all when the taken
  // frames are fewer than `floor`.
  std::span<std::optional<FrameAhead>> frames(std::size_t index);
  // Every result's opens, once all are done.
  std::vector<std::vector<std::optional<FrameAhead>>> take_all();

 private:
  void open_pages();

  KeyView key_;
  VaultId vault_;
  std::span<const batch::PageResult> results_;
  std::vector<std::vector<std::optional<FrameAhead>>> out_;
  std::vector<std::size_t> pages_;  // the taken results, in ascending order
  std::unique_ptr<std::atomic<bool>[]> done_;  // per result
  std::atomic<std::size_t> next_{0};  // into `pages_`
  std::atomic<bool> stop_{false};
  std::vector<std::future<void>> helpers_;
};

// The same, all waited for: one entry per frame of a taken result, none for the others; nothing at
// all when the taken frames are fewer than `floor`.
std::vector<std::vector<std::optional<FrameAhead>>> open_served_frames(KeyView key, const VaultId& vault,
                                                                        std::span<const batch::PageResult> results,
                                                                        const std::vector<bool>& take,
                                                                        std::size_t floor = kOpenAheadFloor);

}  // namespace tovel::sync
