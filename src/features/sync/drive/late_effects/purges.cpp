/*
 * Finishes relay purges that a supersede left half done, one durable marker at a time. For each
 * marker the flow runs from the path's new identity, through shipping and confirming this device's
 * registry frames, to the purge on the relay and then in sync.db. The marker is cleared by the
 * very last step, so a failure anywhere earlier leaves it standing and the next replay starts from
 * the top. A round-scoped failure stops the whole run; other failures are recorded per page and
 * the loop goes on.
 */
#include "features/sync/drive/late_effects/purges.hpp"

#include <fmt/format.h>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/own_registry_frames.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/page/confirm.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::late_effects";

std::string hex(const PageId& page) { return sync_protocol::encode_hex16(page); }

// Whether the relay lacks an own registry frame above its seq for the device.
Result<bool> relay_lacks_own_frames(SyncDb& db, std::string_view local_id, std::uint64_t actor,
                                    const VersionVector& relay) {
  // A relay that has no entry for this device counts as holding up to 0. One row is enough for the
  // answer: with the relay at 7 and frame 8 stored here, the read after 7 returns frame 8 and the
  // result is true.
  auto frames = read_own_registry_frames_after(db, local_id, actor, relay.get(actor).value_or(0), 1);
  if (!frames) return std::unexpected(std::move(frames.error()));
  return !frames->empty();
}

Result<void> replay_one(LateEffectsScope& s, const PageId& page, std::uint64_t registry_at, LateEffects& accumulator) {
  auto path = path_for_page(s.db, s.local_id, page);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<std::uint64_t> journaled;
  // A path still mapped to the retired page means the supersede stopped before giving it a new
  // identity. Without one, `journaled` stays empty and the shipment below returns at once.
  if (*path) {
    auto minted = register_new_page(s.db, s.registry, s.key, s.local_id, **path, s.actor, s.random);
    if (!minted) return std::unexpected(std::move(minted.error()));
    log::info(kTarget, "replayed an interrupted supersede's identity re-mint",
              {{"old", hex(page)}, {"new", hex(minted->page)}});
    journaled = std::move(minted->journal);
  }
  if (auto r = ship_journaled_frames(s, journaled, registry_at, accumulator); !r) return r;
  // Runs even when nothing was minted now, because an earlier attempt may have stored frames the
  // relay never took. The purge must not be requested before the relay holds the frames that
  // retire the page.
  if (auto r = await_registry_acknowledgement(s.relay, s.db, s.vault, s.local_id, s.actor,
                                              PushRegistry{s.registry, s.key, s.random}, registry_at, accumulator);
      !r) {
    return r;
  }
  if (auto r = relay_purge_page(s.relay.client, s.vault, s.relay.root, s.relay.write_capability, page, s.relay.pacing);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Set as soon as the relay has purged, so the request for a follow-up stands even if one of the
  // local steps below fails.
  s.relay.round.follow_up = true;
  // Local state goes before the marker: in the other order, a failure in between would leave the
  // page's state with no marker to bring a replay back to it.
  if (auto r = purge_page_state(s.db, s.local_id, page); !r) return r;
  return clear_purge(s.db, s.local_id, page);
}

}  // namespace

Result<void> await_registry_acknowledgement(RelayVaultContext& relay, SyncDb& db, const VaultId& vault,
                                            std::string_view local_id, std::uint64_t actor, PushRegistry registry,
                                            std::uint64_t registry_at, LateEffects& accumulator) {
  auto held = post_sync_batch_checked(relay, vault);
  if (!held) return std::unexpected(std::move(held.error()));
  auto lacks = relay_lacks_own_frames(db, local_id, actor, *held);
  if (!lacks) return std::unexpected(std::move(lacks.error()));
  if (!*lacks) return {};
  const PushRegistryBatch push = page_batch_registry_push(relay, db, local_id, vault, registry, accumulator);
  if (auto r = reship_registry_frames(push, db, local_id, actor, *held, registry_at); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Shipping without an error is not taken as proof; the relay is asked again. If it first
  // answered 7 while 8 and 9 are stored here, the new answer must reach 9 for the purge to go
  // ahead.
  held = post_sync_batch_checked(relay, vault);
  if (!held) return std::unexpected(std::move(held.error()));
  lacks = relay_lacks_own_frames(db, local_id, actor, *held);
  if (!lacks) return std::unexpected(std::move(lacks.error()));
  if (!*lacks) return {};
  return std::unexpected(AppError::sync(
      "the relay has not acknowledged this device's registry frames; the purge they retire waits for a later round"));
}

Result<void> replay_pending_purges(LateEffectsScope& scope, std::uint64_t registry_at, LateEffects& accumulator) {
  // One marker past the cap is read to tell a full queue from an overfull one: 256 markers pass
  // silently, while 257 are cut to 256 and reported.
  auto markers = pending_purges(scope.db, scope.local_id, kPendingPurgeCap + 1);
  if (!markers) return std::unexpected(std::move(markers.error()));
  keep_within_cap(scope, *markers, kPendingPurgeCap, "pending-purge");
  for (const PageId& page : *markers) {
    auto done = replay_one(scope, page, registry_at, accumulator);
    if (done) continue;
    const AppError& error = done.error();
    if (is_round_scoped_failure(error)) {
      log::warn(kTarget, "round-scoped failure replaying a relay purge; aborting the round",
                {{"page", hex(page)}, {"error", error.message()}});
      // The markers after this one are not tried; they still stand in sync.db for a later pass.
      return done;
    }
    log::warn(kTarget, "replaying an interrupted relay purge failed; retried next round",
              {{"page", hex(page)}, {"error", error.message()}});
    scope.failures.push_back(PageFailure{fmt::format("(purge {})", page_id_debug(page)),
                                         fmt::format("interrupted relay purge did not complete: {}", error.detail()),
                                         relay_trace_id(error), false});
  }
  return {};
}

}  // namespace tovel::sync
