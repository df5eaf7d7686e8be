// The projection leg: after the incoming leg and the drains merged remote changes into the pages'
// state, each registered page's merged text is written into its note file, but only over the bytes
// the round last read, so a note the user edits during the round is never overwritten; such an edit
// is taken in as a local change and the write tried once more. A page this device adopted from its
// own file is compared with that file before the adoption is confirmed.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "features/sync/db/projection.hpp"
#include "features/sync/drive/run/legs_in/ingest.hpp"
#include "features/sync/drive/run/round/round.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

struct ProjectionHooks {
  // Runs right before each write attempt of a page (second attempt: true); the moment a user's
  // keystroke would race the write.
  std::function<void(std::string_view path, bool second_attempt)> before_write;
};

struct ProjectionInputs {
  // The registry state's pending push size, counted at every boundary.
  std::uint64_t pending_push_bytes = 0;
  // The projection candidates: what the round's local ingest read of each file. A page missing
  // here is compared with its file as the leg finds it.
  const PageMap* candidates = nullptr;
  ProjectionHooks hooks;
};

// Sync "adopted page <path> lost its mapping".
AppError adopted_page_lost_mapping(std::string_view path);

// Writes the page history revision of a projected file: kind "projection", the remote authors
// merged since the last write. Empty when the round has no history store.
HistoryCapture projection_history_capture(const RoundContext& context);

// The leg. "Stop" when a boundary found the vault changed.
Result<LegFlow> project_pages(const RoundContext& context, RoundState& state, const ProjectionInputs& inputs);

}  // namespace tovel::sync
