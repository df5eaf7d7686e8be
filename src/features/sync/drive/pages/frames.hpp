#pragma once
// Applying the op frames the relay serves for a page: each actor's ops reach the page engine in
// seq order, frames ahead of a gap wait in the state's stash until it closes, and every frame that
// was integrated is reported so that the caller stores it with the frontier in one transaction.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/sync/db/page_state.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Applies one served envelope to the page state and appends every frame it integrated (the
// envelope and the stashed frames it released) to `applied` as (actor, seq, encoded envelope), in
// integration order. Nothing is integrated for a frame already held or one that waits in the
// stash. Every failure is a `Sync` error; a failure after an op was integrated leaves the state
// ahead of the store, so it is marked stale and must be restored before it is used again.
Result<void> apply_page_frames(PageState& state, KeyView key, const Envelope& envelope,
                               std::vector<StoredFrame>& applied);

// An envelope opened ahead of its application: `open_op_frame` under the page state's vault and page.
using OpenedFrame = std::expected<sync_protocol::DecodedOp, std::string>;
// The same, with the envelope's open already done (taken from `opened`, which is left moved from);
// a null `opened` opens it here. A non-null `encoded` is the envelope's encoding made ahead, taken
// likewise when the frame is integrated or stashed.
Result<void> apply_opened_page_frames(PageState& state, KeyView key, const Envelope& envelope,
                                      OpenedFrame* opened, std::vector<StoredFrame>& applied,
                                      Bytes* encoded = nullptr);

// A served frame opened ahead under its page's vault and id, with its encoding (the bytes stored).
struct FrameAhead {
  OpenedFrame op;
  Bytes bytes;
};

// Each of a page's served frames opened ahead, in order, touching nothing but its arguments so that
// it can run on any thread; all left empty when that could not be done (the applying thread then
// opens each frame itself).
std::vector<std::optional<FrameAhead>> open_frames_ahead(KeyView key, const VaultId& vault, const PageId& page,
                                                         std::span<const Envelope> frames) noexcept;

}  // namespace tovel::sync
