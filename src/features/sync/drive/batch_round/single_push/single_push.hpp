#pragma once
// One page pushed on its own, outside the round's batched drain: a resolution the adoption verbs or
// the late effects just committed goes up alone, the page is then caught up with everything the
// relay holds for it, and a merkle descent checks it when the relay's summary disagrees. Every
// failure goes back to the caller. Also the pieces the batched drain builds its push from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/intake.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// The page's push entry: its report (the frontier with this device's own seqs in it) and a copy of
// its frames still unconfirmed; none when it has nothing to ship.
std::optional<PageLeg> page_push_leg(const PageState& page);

// The relay's refusal reason as the failures set stores it, and as messages name it ("Quota").
FailureReason stored_refusal_reason(batch::RefusalReason reason);
std::string_view refusal_display_name(batch::RefusalReason reason);

// What the push works with, all the caller's.
struct SinglePush {
  RelayVaultContext& relay;
  SyncDb& db;
  std::string_view local_id;
  VaultId vault{};
  KeyView key;
  PushRegistry registry;
  // Served frames applied and a straggler's compaction adopted; `drain_intake_hooks` when empty.
  IntakeHooks hooks;
};

// Pushes the page's unconfirmed frames armed at `registry_at` (registry news the relay serves on a
// withheld push joins `effects`), catches the page up in as many targeted asks as the relay's
// cursor needs, then runs a descent only when the relay's summary disagrees with the page's forest.
Result<void> push_single_page(const SinglePush& push, PageState& page, std::uint64_t registry_at,
                              LateEffects& effects);

}  // namespace tovel::sync
