#include "features/sync/drive/batch_round/poll/served.hpp"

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

Result<WindowPage> apply_served_frames(PageState& page, KeyView key, std::span<const Envelope> served) {
  WindowPage out;
  out.page = page.page;
  for (const Envelope& frame : served) {
    if (auto applied = apply_page_frames(page, key, frame, out.frames); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  out.frontier = page.frontier;
  return out;
}

}  // namespace tovel::sync
