/*
 * Settles which of this device's own frames still have to be shipped, by comparing their sequence
 * numbers with the ones the relay reports. Confirmation raises `through` and drops covered frames
 * from the outbox, while a reship reads stored frames above the mark back into it. Both write a
 * changed reship mark to the database before the page's copy, so a failed write leaves the copy as
 * it was. Registry frames bypass the page's outbox and are read and pushed in chunks.
 */
#include "features/sync/drive/page/confirm.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/own_registry_frames.hpp"
#include "features/sync/drive/pages/residency.hpp"

namespace tovel::sync {

Result<void> confirm_pushed_frames(PageState& page, SyncDb& db, std::string_view local_id,
                                   const VersionVector& server_vv) {
  const std::uint64_t last = page.next_seq == 0 ? 0 : page.next_seq - 1;
  const std::uint64_t acked = server_vv.get(page.actor).value_or(0);
  // With `next_seq` 8 and a relay at 9, `last` is 7 and so is the result: a relay can't confirm a
  // seq this page hasn't reached.
  const std::uint64_t confirmed = std::min(last, acked);
  if (confirmed > page.through) {
    page.through = confirmed;
    page.confirmation_pending = true;
  }
  std::erase_if(page.outbox, [&](const Envelope& frame) { return frame.seq <= page.through; });
  if (auto stored = flush_page_confirmation(page, db, local_id); !stored) return stored;
  if (page.through >= last && page.reship_from) {
    if (auto r = record_reship_from(db, local_id, page.page, page.actor, std::nullopt); !r) return r;
    page.reship_from.reset();
  }
  return {};
}

Result<void> queue_own_frames_for_reship(PageState& page, SyncDb& db, std::string_view local_id,
                                         const VersionVector& relay_vv) {
  std::uint64_t from = relay_vv.get(page.actor).value_or(0);
  // With a mark of 5, a relay at 3 lowers it to 3, while a relay at 8 leaves 5 in force.
  if (!page.reship_from || from < *page.reship_from) {
    if (auto r = record_reship_from(db, local_id, page.page, page.actor, from); !r) return r;
    page.reship_from = from;
  } else {
    from = *page.reship_from;  // a reship never starts later than an earlier one asked
  }
  auto rows = db.frames_after(local_id, page.page, page.actor, from, -1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::uint64_t> queued;
  for (const Envelope& frame : page.outbox) queued.insert(frame.seq);
  // Decoded frames gather here first, so a corrupt row returns with the outbox untouched, although
  // the mark may already be lowered.
  std::vector<Envelope> added;
  for (const Bytes& row : *rows) {
    auto envelope = Envelope::decode(row);
    if (!envelope) return std::unexpected(AppError::sync("corrupt stored frame: " + envelope.error().message()));
    if (queued.insert(envelope->seq).second) added.push_back(std::move(*envelope));
  }
  page.outbox.insert(page.outbox.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  std::stable_sort(page.outbox.begin(), page.outbox.end(),
                   [](const Envelope& a, const Envelope& b) { return a.seq < b.seq; });
  return {};
}

Result<std::uint64_t> reship_registry_frames(const PushRegistryBatch& push, SyncDb& db, std::string_view local_id,
                                             ActorId actor, const VersionVector& registry_server_vv,
                                             std::uint64_t registry_at) {
  std::uint64_t after = registry_server_vv.get(actor).value_or(0);
  for (;;) {
    auto frames = read_own_registry_frames_after(db, local_id, actor, after, kRegistryReshipChunk);
    if (!frames) return std::unexpected(std::move(frames.error()));
    if (frames->empty()) return registry_at;
    // The next read starts after this chunk: 5000 waiting frames come as 2048, 2048 and 904, and
    // the empty read that follows ends the loop.
    after = frames->back().seq;
    auto pushed = push_registry_frames(push, *frames, registry_at);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    registry_at = *pushed;
  }
}

}  // namespace tovel::sync
