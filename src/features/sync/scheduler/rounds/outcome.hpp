#pragma once
// How one call of the round loop ended for a vault: the outcome byte, the word the window reads in
// "sync://complete", and the name used in log fields.

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/command/command.hpp"

namespace tovel::sync {

// The values are fixed: the window and the logs read them. 8 is never used.
enum class RoundOutcome : std::uint8_t {
  SkippedOffline = 0,
  SkippedSessionExpired = 1,
  SkippedTransitionPending = 2,
  SkippedRootLost = 3,
  Completed = 4,
  RoundError = 5,
  MissingState = 6,
  NotReady = 7,
  VaultGone = 9,
  Panicked = 10,
};

bool is_skip(RoundOutcome outcome);
// "offline", "session-expired", "transition-pending", "root-lost"; empty for the other outcomes.
std::string_view skip_reason_word(RoundOutcome outcome);
// A string, or for a skip {"skipped": reason}.
Json outcome_wire(RoundOutcome outcome);
// `Completed`, `Skipped(offline)`, …
std::string outcome_debug_name(RoundOutcome outcome);
// {"local_id": …, "outcome": …}, keys in this order.
Json sync_complete_payload(std::string_view local_id, RoundOutcome outcome);

}  // namespace tovel::sync
