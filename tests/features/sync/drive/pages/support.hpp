#pragma once
// Frames for the page tests: a peer device's real frames from committed edits, and hand-sealed
// ones for what a faulty relay or peer would serve.

#include <string>
#include <vector>

#include "../../db/page_support.hpp"
#include "../../db/support.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/op_payload.hpp"

namespace tovel::sync_testing {

// A peer's committed edit, as the envelopes it stored, in seq order.
std::vector<Envelope> edit_frames(Device& author, std::string_view text);

// The op a frame carries.
sync_protocol::DecodedOp open_op(const Device& d, const Envelope& envelope);

// `op` sealed as the op frame (actor, seq) of the device's page.
Envelope seal_op(Device& d, std::uint64_t actor, std::uint64_t seq, const sync_engine::Op& op);

// The page text the device's state projects through its stored mapping.
std::string projected(Device& d, const sync::PageState& state);

}  // namespace tovel::sync_testing
