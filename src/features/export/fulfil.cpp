/*
 * Gives artifact kinds and failures their fixed text names, and reads failure names back.
 */
#include "features/export/fulfil.hpp"

namespace tovel::exports {

std::string_view artifact_kind_name(RenderedArtifact::Kind kind) {
  switch (kind) {
    case RenderedArtifact::Kind::Highlight: return "highlight";
    case RenderedArtifact::Kind::Diagram: return "diagram";
    case RenderedArtifact::Kind::Math: return "math";
  }
  return "highlight";
}

std::string_view artifact_failure_name(ArtifactFailure failure) {
  switch (failure) {
    case ArtifactFailure::UnknownLanguage: return "unknown-language";
    case ArtifactFailure::InvalidSource: return "invalid-source";
    case ArtifactFailure::ProducerFailed: return "producer-failed";
  }
  return "producer-failed";
}

// Compares against the names above, so both directions share one spelling; the match is exact, and
// an unknown name yields nullopt. A new enumerator must join this list or its name cannot be read.
std::optional<ArtifactFailure> artifact_failure_from_name(std::string_view name) {
  for (auto f : {ArtifactFailure::UnknownLanguage, ArtifactFailure::InvalidSource, ArtifactFailure::ProducerFailed}) {
    if (artifact_failure_name(f) == name) return f;
  }
  return std::nullopt;
}

}  // namespace tovel::exports
