#pragma once
// The front end's renderings of code, maths and diagrams as the export reads
// them: one answer per artifact request, and the KaTeX style sheet the maths
// answers need. Plain values: no lock, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "features/export/census.hpp"
#include "features/export/collect.hpp"

namespace tovel::exports {

// What the front end drew.
struct RenderedArtifact {
  enum class Kind : std::uint8_t { Highlight, Diagram, Math };
  Kind kind = Kind::Highlight;
  std::string html;       // Highlight, Math
  std::string light_svg;  // Diagram
  std::string dark_svg;   // Diagram

  static RenderedArtifact highlight(std::string html) { return {Kind::Highlight, std::move(html), {}, {}}; }
  static RenderedArtifact math(std::string html) { return {Kind::Math, std::move(html), {}, {}}; }
  static RenderedArtifact diagram(std::string light, std::string dark) {
    return {Kind::Diagram, {}, std::move(light), std::move(dark)};
  }
  friend bool operator==(const RenderedArtifact&, const RenderedArtifact&) = default;
};

// "highlight", "diagram", "math".
std::string_view artifact_kind_name(RenderedArtifact::Kind kind);

// The front end's coarse reason for not rendering.
enum class ArtifactFailure : std::uint8_t { UnknownLanguage, InvalidSource, ProducerFailed };

// "unknown-language", "invalid-source", "producer-failed".
std::string_view artifact_failure_name(ArtifactFailure failure);
std::optional<ArtifactFailure> artifact_failure_from_name(std::string_view name);

struct ArtifactAnswer {
  enum class Kind : std::uint8_t { Pending, Failed, Degraded, Rendered };
  Kind kind = Kind::Pending;
  DegradationCause cause;                   // Failed: decided by the core
  ArtifactFailure failure = ArtifactFailure::ProducerFailed;  // Degraded
  std::optional<RendererFailure> detail;    // Degraded
  RenderedArtifact rendered;                // Rendered

  static ArtifactAnswer pending() { return {}; }
  static ArtifactAnswer failed(DegradationCause cause) {
    ArtifactAnswer a;
    a.kind = Kind::Failed;
    a.cause = std::move(cause);
    return a;
  }
  static ArtifactAnswer degraded(ArtifactFailure failure, std::optional<RendererFailure> detail) {
    ArtifactAnswer a;
    a.kind = Kind::Degraded;
    a.failure = failure;
    a.detail = std::move(detail);
    return a;
  }
  static ArtifactAnswer of(RenderedArtifact rendered) {
    ArtifactAnswer a;
    a.kind = Kind::Rendered;
    a.rendered = std::move(rendered);
    return a;
  }
  friend bool operator==(const ArtifactAnswer&, const ArtifactAnswer&) = default;
};

// The KaTeX style sheet with the faces it carries ("used" or "full-fallback").
struct KatexAssets {
  std::string css;
  std::string faces;
  friend bool operator==(const KatexAssets&, const KatexAssets&) = default;
};

using ArtifactAnswers = std::map<ArtifactId, ArtifactAnswer>;

}  // namespace tovel::exports
