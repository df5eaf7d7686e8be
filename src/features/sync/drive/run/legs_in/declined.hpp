// The declined-work set: after the incoming leg and before any page content is pulled, the notes
// registered this round get their first ingest, the pages this device declined to onboard are
// re-checked against their registers, and the round's onboarding set is sorted into declines,
// repairs and local ingests. A page is declined exactly while its local register is a tombstone.
#pragma once

#include "features/sync/drive/run/legs_in/ingest.hpp"

namespace tovel::sync {

// The leg. "Stop" when the vault was found replaced between new notes.
Result<LegFlow> update_declined_set(const RoundContext& context, RoundState& state, PassData& pass,
                                    const PageBlobFetch& fetch_blob);

// Puts the local ingest, the declined-work set and the onboarding and repair drains that follow it
// into their slots of a round's leg table.
void place_inbound_legs(RoundLegs& legs, PageBlobFetch fetch_blob);

}  // namespace tovel::sync
