// Frames the relay served for a page in a poll: whether they close the gap between what the page
// holds and the relay's vector, and their application with what the store must take afterwards.
#pragma once

#include <span>

#include "features/sync/db/cursors.hpp"
#include "features/sync/db/page_state.hpp"

namespace tovel::sync {

// False when the relay holds own seqs this device never minted (its entry for the device at or
// above the next own seq); otherwise whether the page's frontier, its own seqs and the served
// frames together reach every entry of `server_vv`.
bool served_window_closes_gap(const PageState& page, const VersionVector& server_vv,
                              std::span<const Envelope> served);

// Each served frame applied in served order; the integrated frames and the page's frontier after
// them, or the first error (nothing returned of the frames before it).
Result<WindowPage> apply_served_frames(PageState& page, KeyView key, std::span<const Envelope> served);

}  // namespace tovel::sync
