#pragma once
// The round's onboarding and repair drains, run after the declined-work set: the round's progress
// figures first, then every page under repair and every page to onboard. Pages go to the relay in
// groups, asked together in as few exchanges as the batching caps allow, and are stored a window at
// a time in one transaction each (a commit per page is where the time went). A page that fails
// enters the durable failures set and the rest of its window is stored; the round's time is checked
// after each page, the full budget and the vault's identity between groups. A window's snapshots are
// opened and seeded into fresh engines, and their pages' served frames opened, on a few helper
// threads ahead of their pages' turns; each page then takes its frames in order, and its seed when
// its loaded state is blank (otherwise it seeds itself).

#include <functional>
#include <memory>
#include <optional>

#include "features/sync/drive/batch_round/pending/pending.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync {

inline constexpr std::string_view kOnboardingCursorLabel = "the onboarding drain cursor";

// Pages asked in one group, with the sync-state and relay-client locks held for the group.
inline constexpr std::size_t kDrainGroupPages = 128;

// Snapshots seeded ahead of their pages' turns at most this many a run.
inline constexpr std::size_t kSeedAheadPages = 64;

// The served snapshot seeds the page's mapping (none: nothing to do). A load or seed failure of
// the page alone comes back as its error; a round-scoped one, or a trim failure, is the drain's.
Result<std::optional<AppError>> seed_page_from_served_snapshot(DrainScope& scope, const PageId& page,
                                                               const std::optional<FetchedBlob>& snapshot);
// The same with the snapshot's seed worked out ahead (`seed_snapshot_ahead` under the scope's
// vault, actor and key), taken in when it fits the page's loaded state and left empty either way.
Result<std::optional<AppError>> seed_page_from_served_snapshot(DrainScope& scope, const PageId& page,
                                                               const std::optional<FetchedBlob>& snapshot,
                                                               std::optional<SnapshotSeed>& ahead);

// What the drains may be given in place of the round's own: the page intake's hooks, and where
// blobs are read (the vault's blob endpoints when none).
struct DrainOverrides {
  IntakeHooks hooks;
  std::function<std::unique_ptr<BlobSource>(RelayVaultContext&, const VaultId&)> blob_source;
  // Whether a window's snapshots are seeded ahead on worker threads; off, each page does all its
  // work in its turn, which stores and answers the same.
  bool seed_ahead = true;
};

// `extra_bytes` is the registry state's pending push size; it counts toward residency.
Result<LegFlow> drain_onboarding_and_repair(const RoundContext& context, RoundState& round,
                                            const DrainOverrides& overrides = {}, std::uint64_t extra_bytes = 0);

// The leg in its slot of the table.
void place_drain_leg(RoundLegs& legs, DrainOverrides overrides = {});

}  // namespace tovel::sync
