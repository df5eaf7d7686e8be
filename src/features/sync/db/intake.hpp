#pragma once
// Taking in one served page result: its frames are applied to the page state and every applied
// frame stored, the receive frontier stored, and the drain told whether to ask for the page again.
// A served compaction is adopted instead, guarded against a relay that keeps serving one without
// progress. Applying frames and adopting compactions are the round's; they come in as hooks.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/sync/db/page_state.hpp"
#include "features/sync/db/types.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

class SyncDb;

// A position in a page's frame log, ordered by actor, then seq.
struct PageCursor {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend auto operator<=>(const PageCursor&, const PageCursor&) = default;
  // "PageCursor { actor: 5, seq: 10 }"
  std::string debug() const;
};

using Seal = std::array<std::uint8_t, 16>;

// The relay's reference to a page's compaction blob.
struct CompactionRef {
  std::optional<VersionVector> cut;
  Seal seal{};
  std::uint64_t total_len = 0;
  sync_protocol::Nonce nonce{};
  std::uint8_t kind = 0;
};

// One page's answer inside a batch response, as far as the store reads it.
struct PageResult {
  PageId page{};
  VersionVector advisory;
  std::vector<Envelope> download;  // in the relay's order
  std::optional<PageCursor> page_cursor;
  std::optional<CompactionRef> compaction_ref;
  VersionVector server_vv;    // the drain's target for the page
  VersionVector prune_floor;  // handed back when the page is settled
};

// Kept by a drain per page for one drain.
struct PageDrainGuard {
  std::optional<PageCursor> cursor;
  std::optional<VersionVector> target;
  std::optional<std::pair<VersionVector, Seal>> adopted;
  std::uint64_t repeats = 0;
};

struct PageIntake {
  enum class Kind : std::uint8_t { Settled, Again };
  Kind kind = Kind::Again;
  VersionVector settled;  // Settled: the result's prune floor
  friend bool operator==(const PageIntake&, const PageIntake&) = default;
};

// What the intake needs of the round. `apply_page_frames` applies one served envelope and
// appends every frame it applied (the envelope and the held-back frames it released) as
// (actor, seq, encoded envelope). `adopt_compaction` adopts a served compaction and answers the
// cut and seal it adopted.
struct IntakeHooks {
  std::function<Result<void>(PageState&, KeyView, const Envelope&, std::vector<StoredFrame>&)> apply_page_frames;
  std::function<Result<std::pair<VersionVector, Seal>>(SyncDb&, PageState&, KeyView, std::string_view vault,
                                                        PageDrainGuard&, const CompactionRef&)>
      adopt_compaction;
};

// `label` names the drain's cursor in the did-not-advance message.
Result<PageIntake> store_frames(const IntakeHooks& hooks, SyncDb& db, PageState& state, KeyView key,
                                std::string_view vault, PageDrainGuard& guard, PageResult result,
                                std::string_view label);

}  // namespace tovel::sync
