/*
 * Maps a recording outcome to its fixed text; Failed and a value outside the enum both come out as
 * "failed".
 */
#include "features/voice/recorder/recording_view.hpp"

namespace tovel::voice {

std::string_view outcome_name(RecordingOutcome outcome) {
  switch (outcome) {
    case RecordingOutcome::Claimed: return "claimed";
    case RecordingOutcome::NoSound: return "no-sound";
    case RecordingOutcome::HeadersOnly: return "headers-only";
    case RecordingOutcome::Failed: break;
  }
  return "failed";
}

}  // namespace tovel::voice
