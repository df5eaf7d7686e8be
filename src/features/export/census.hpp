#pragma once
// What an export cannot show as written, and how many blocks it showed: the
// capability ids, construct tags, transclusion states, renderer failures and
// the thirteen degradation causes with their note texts, one record per cause
// of a block, and the counts per origin and construct. Plain values: no lock,
// no I/O. The JSON forms are in census_json.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "features/export/node.hpp"

namespace tovel::exports {

enum class ExportCapability : std::uint8_t { Images = 0, Diagrams = 1, Code = 2, Math = 3, FoldState = 4, Transclusions = 5 };
inline constexpr std::size_t kCapabilityCount = 6;

// "images", "diagrams", "code", "math", "fold-state", "transclusions".
std::string_view capability_id(ExportCapability capability);
// The word used in note texts ("Images", "Code highlighting", "Maths", …).
std::string_view capability_label(ExportCapability capability);
std::optional<ExportCapability> capability_from_id(std::string_view id);

enum class ConstructTag : std::uint8_t {
  Bullet = 0,
  Ordered = 1,
  Task = 2,
  Quote = 3,
  Callout = 4,
  Rule = 5,
  Heading = 6,
  Paragraph = 7,
  Code = 8,
  Mermaid = 9,
  Math = 10,
  Table = 11,
  FrontMatter = 12,
  Image = 13,
  Audio = 14,
  Transclusion = 15,
  Raw = 16,
};
inline constexpr std::size_t kConstructTagCount = 17;

std::string_view construct_tag_name(ConstructTag tag);

struct BlockOrigin {
  enum class Kind : std::uint8_t { Host, Transcluded };
  Kind kind = Kind::Host;
  std::string rel_path;  // Transcluded: the embedded note

  static BlockOrigin host() { return {}; }
  static BlockOrigin transcluded(std::string rel_path) { return BlockOrigin{Kind::Transcluded, std::move(rel_path)}; }
  bool is_host() const { return kind == Kind::Host; }
  friend bool operator==(const BlockOrigin&, const BlockOrigin&) = default;
};

struct BlockLocator {
  enum class Kind : std::uint8_t { Path, Anchor };
  Kind kind = Kind::Path;
  std::vector<std::uint64_t> path;  // Path: sibling indices from the root
  std::string anchor;               // Anchor

  static BlockLocator at(std::vector<std::uint64_t> path) { return BlockLocator{Kind::Path, std::move(path), {}}; }
  static BlockLocator anchored(std::string anchor) { return BlockLocator{Kind::Anchor, {}, std::move(anchor)}; }
  friend bool operator==(const BlockLocator&, const BlockLocator&) = default;
};

enum class DegradationOutcome : std::uint8_t { Degraded, Dropped };
// What the producer did with one block.
enum class BlockOutcome : std::uint8_t { Rendered, Degraded, Dropped };

std::string_view outcome_name(DegradationOutcome outcome);  // "degraded", "dropped"

enum class TransclusionState : std::uint8_t {
  Inlined = 0,
  NestedInert = 1,
  UnresolvedPage = 2,
  UnresolvedAnchor = 3,
  Cycle = 4,
  DepthExceeded = 5,
  BudgetExceeded = 6,
  Disabled = 7,
};

std::string_view transclusion_state_manifest_name(TransclusionState state);  // "unresolved-page"
std::string_view transclusion_state_summary_name(TransclusionState state);   // "unresolved_page"
std::string_view transclusion_state_wording(TransclusionState state);        // "it embeds itself"

struct RendererFailure {
  enum class Kind : std::uint8_t {
    DiagramRendererAbsent = 0,
    DiagramNotSvg = 1,
    DiagramInvalid = 2,
    HighlighterAbsent = 3,
    HighlightNotExact = 4,
    MathRendererAbsent = 5,
    MathUnparseable = 6,
    MathAssetsAbsent = 7,
    AnswerMismatch = 8,
    WrongKind = 9,
    UnsafeDiagram = 10,
    MathStylesheet = 11,
    WrongArtifactKind = 12,
    TranscoderDisagreed = 13,
  };
  Kind kind = Kind::DiagramRendererAbsent;
  std::string message;  // DiagramInvalid only

  friend bool operator==(const RendererFailure&, const RendererFailure&) = default;
};

std::string_view renderer_failure_kind_name(RendererFailure::Kind kind);  // "diagram_invalid"
// The reason worded in the note: a fixed sentence, or the message of DiagramInvalid.
std::string renderer_failure_reason(const RendererFailure& failure);

namespace cause {
struct CapabilityDisabled {
  ExportCapability capability = ExportCapability::Images;
  friend bool operator==(const CapabilityDisabled&, const CapabilityDisabled&) = default;
};
struct RendererUnavailable {
  friend bool operator==(const RendererUnavailable&, const RendererUnavailable&) = default;
};
struct RendererTimeout {
  friend bool operator==(const RendererTimeout&, const RendererTimeout&) = default;
};
struct RendererFailed {
  RendererFailure failure;
  friend bool operator==(const RendererFailed&, const RendererFailed&) = default;
};
struct UnknownLanguage {
  std::string language;
  friend bool operator==(const UnknownLanguage&, const UnknownLanguage&) = default;
};
struct AssetMissing {
  friend bool operator==(const AssetMissing&, const AssetMissing&) = default;
};
struct AssetNotLocal {
  friend bool operator==(const AssetNotLocal&, const AssetNotLocal&) = default;
};
struct AssetOverBudget {
  std::uint64_t encoded_bytes = 0;
  friend bool operator==(const AssetOverBudget&, const AssetOverBudget&) = default;
};
struct AssetSkipped {
  friend bool operator==(const AssetSkipped&, const AssetSkipped&) = default;
};
struct UnsafeScheme {
  std::string scheme;
  friend bool operator==(const UnsafeScheme&, const UnsafeScheme&) = default;
};
struct CrossNoteLink {
  std::string target;
  friend bool operator==(const CrossNoteLink&, const CrossNoteLink&) = default;
};
struct NestedTransclusion {
  std::string target;
  friend bool operator==(const NestedTransclusion&, const NestedTransclusion&) = default;
};
struct TransclusionUnresolved {
  std::string target;
  TransclusionState state = TransclusionState::UnresolvedPage;
  friend bool operator==(const TransclusionUnresolved&, const TransclusionUnresolved&) = default;
};
}  // namespace cause

// The thirteen causes, in their fixed order (the variant index is the cause's number).
using DegradationCause =
    std::variant<cause::CapabilityDisabled, cause::RendererUnavailable, cause::RendererTimeout, cause::RendererFailed,
                 cause::UnknownLanguage, cause::AssetMissing, cause::AssetNotLocal, cause::AssetOverBudget,
                 cause::AssetSkipped, cause::UnsafeScheme, cause::CrossNoteLink, cause::NestedTransclusion,
                 cause::TransclusionUnresolved>;

std::string_view cause_manifest_name(const DegradationCause& cause);  // "asset-over-budget"
std::string_view cause_summary_kind(const DegradationCause& cause);   // "asset_over_budget"
// The sentence the fallback form shows to the reader.
std::string degradation_note_text(const DegradationCause& cause);
// The note element of a fallback form: a `span` of class "ex-note" holding the note text.
ExportNode write_degradation_note(const DegradationCause& cause);
// Bytes as MiB with exactly one digit after the point, rounded to the nearest tenth ("60.0").
std::string format_mib_tenths(std::uint64_t bytes);

struct ExportDegradation {
  BlockOrigin origin;
  BlockLocator locator;
  ConstructTag construct = ConstructTag::Paragraph;
  DegradationOutcome outcome = DegradationOutcome::Degraded;
  DegradationCause cause;
  friend bool operator==(const ExportDegradation&, const ExportDegradation&) = default;
};

struct ExportCounts {
  std::uint32_t blocks_in = 0;
  std::uint32_t rendered = 0;
  std::uint32_t degraded = 0;
  std::uint32_t dropped = 0;
  friend bool operator==(const ExportCounts&, const ExportCounts&) = default;
};

struct ExportCensus {
  ExportCounts totals;
  std::array<ExportCounts, kConstructTagCount> by_tag{};
  friend bool operator==(const ExportCensus&, const ExportCensus&) = default;
};

// Filled by the producer while it walks one export.
struct CensusRecorder {
  std::vector<ExportDegradation> degradations;  // in recording order
  ExportCensus host;
  ExportCensus transcluded;  // every embedded note together
};

// Counts the block once in its origin's census and, unless rendered, records each cause in order.
void record_block_outcome(CensusRecorder& recorder, const BlockOrigin& origin, const BlockLocator& locator,
                          ConstructTag tag, BlockOutcome outcome, std::vector<DegradationCause> causes);

// The constructs with at least one block, in tag order, with their counts.
std::vector<std::pair<ConstructTag, ExportCounts>> census_export_blocks(const ExportCensus& census);

// The block named for a person: "2.0.3", "^abc", or "a/b.md:^abc" for an embedded note's block.
std::string block_label(const BlockOrigin& origin, const BlockLocator& locator);

// The export command's result.
struct ExportResultSummary {
  std::string dest;
  std::uint64_t bytes_written = 0;
  ExportCounts host;
  ExportCounts transcluded;
  std::vector<ExportDegradation> degradations;
};

ExportResultSummary build_export_result(std::string dest, std::uint64_t bytes_written, const CensusRecorder& recorder);

}  // namespace tovel::exports
