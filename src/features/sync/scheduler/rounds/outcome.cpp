/*
 * Turns a round's outcome into the value sent with the completion event and the name written to
 * the log. Skips are told apart by number alone, so the enum's values decide which form is built.
 */
#include "features/sync/scheduler/rounds/outcome.hpp"

namespace tovel::sync {

// A skip numbered above 3 would be taken for a plain outcome and go out as an empty string.
bool is_skip(RoundOutcome outcome) { return static_cast<std::uint8_t>(outcome) <= 3; }

std::string_view skip_reason_word(RoundOutcome outcome) {
  switch (outcome) {
    case RoundOutcome::SkippedOffline: return "offline";
    case RoundOutcome::SkippedSessionExpired: return "session-expired";
    case RoundOutcome::SkippedTransitionPending: return "transition-pending";
    case RoundOutcome::SkippedRootLost: return "root-lost";
    default: return {};
  }
}

namespace {

std::string_view plain_word(RoundOutcome outcome) {
  switch (outcome) {
    case RoundOutcome::Completed: return "completed";
    case RoundOutcome::RoundError: return "round-error";
    case RoundOutcome::MissingState: return "missing-state";
    case RoundOutcome::NotReady: return "not-ready";
    case RoundOutcome::VaultGone: return "vault-gone";
    case RoundOutcome::Panicked: return "panicked";
    default: return {};
  }
}

}  // namespace

Json outcome_wire(RoundOutcome outcome) {
  // SkippedOffline (0) becomes {"skipped": "offline"}, while Completed (4) becomes the bare string
  // "completed".
  if (is_skip(outcome)) {
    Json skipped = Json::object();
    skipped["skipped"] = std::string(skip_reason_word(outcome));
    return skipped;
  }
  return std::string(plain_word(outcome));
}

std::string outcome_debug_name(RoundOutcome outcome) {
  if (is_skip(outcome)) return "Skipped(" + std::string(skip_reason_word(outcome)) + ")";
  switch (outcome) {
    case RoundOutcome::Completed: return "Completed";
    case RoundOutcome::RoundError: return "RoundError";
    case RoundOutcome::MissingState: return "MissingState";
    case RoundOutcome::NotReady: return "NotReady";
    case RoundOutcome::VaultGone: return "VaultGone";
    // `Panicked` shares the default, so a value outside the enum gets this name too, while its
    // wire form is an empty string.
    default: return "Panicked";
  }
}

Json sync_complete_payload(std::string_view local_id, RoundOutcome outcome) {
  Json payload = Json::object();
  payload["local_id"] = std::string(local_id);
  payload["outcome"] = outcome_wire(outcome);
  return payload;
}

}  // namespace tovel::sync
