/*
 * Turns the export's enums and degradation causes into names and reader-facing sentences, and
 * keeps the tally of what happened to each block. The names come from constant tables indexed by
 * enum value or by variant index, so table order and declaration order must stay the same. While
 * an export runs, record_block_outcome is the one function here that changes a CensusRecorder: it
 * counts the block, then appends one record per cause. Afterwards census_export_blocks,
 * block_label and build_export_result only read what was recorded.
 */
#include "features/export/census.hpp"

#include <array>

namespace tovel::exports {

namespace {

// Indexed by the value of ExportCapability, and searched by capability_from_id, which turns the
// position back into the enum. Entries must follow the enum's order; a swap would still compile
// and give wrong answers in both directions.
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityIds{"images", "diagrams",   "code",
                                                                        "math",   "fold-state", "transclusions"};
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityLabels{
    "Images", "Diagrams", "Code highlighting", "Maths", "Fold state", "Embedded notes"};

// The position is the ConstructTag value, so Mermaid = 9 finds "mermaid". A new tag needs its name
// at the matching position as well as a higher kConstructTagCount.
constexpr std::array<std::string_view, kConstructTagCount> kConstructNames{
    "bullet", "ordered", "task",  "quote",       "callout", "rule",  "heading",      "paragraph", "code",
    "mermaid", "math",   "table", "frontmatter", "image",   "audio", "transclusion", "raw"};

struct StateNames {
  std::string_view manifest;
  std::string_view summary;
  // A clause with no capital or full stop, because degradation_note_text puts it after a colon.
  std::string_view wording;
};
// Row n belongs to the TransclusionState of value n. Inlined has a row too, which keeps the later
// rows at their right index.
constexpr std::array<StateNames, 8> kStates{{
    {"inlined", "inlined", "it was included"},
    {"nested-inert", "nested_inert", "it is embedded inside an embedded note"},
    {"unresolved-page", "unresolved_page", "no note with that name was found"},
    {"unresolved-anchor", "unresolved_anchor", "that block was not found in the note"},
    {"cycle", "cycle", "it embeds itself"},
    {"depth-exceeded", "depth_exceeded", "it is nested too deeply"},
    {"budget-exceeded", "budget_exceeded", "it is too large"},
    {"disabled", "disabled", "embedded notes were switched off for this export"},
}};

struct FailureNames {
  std::string_view kind;
  std::string_view reason;  // empty for DiagramInvalid: its message is the reason
};
// Rows follow the values of RendererFailure::Kind, so a new kind goes at the end of both.
constexpr std::array<FailureNames, 14> kFailures{{
    {"diagram_renderer_absent", "Diagrams couldn't be loaded."},
    {"diagram_not_svg", "This diagram couldn't be drawn."},
    {"diagram_invalid", ""},
    {"highlighter_absent", "Code highlighting couldn't be loaded."},
    {"highlight_not_exact", "Highlighting couldn't keep this code exactly as written."},
    {"math_renderer_absent", "Maths couldn't be loaded."},
    {"math_unparseable", "This formula couldn't be read."},
    {"math_assets_absent", "The maths fonts couldn't be loaded."},
    {"answer_mismatch", "the result didn't match what was asked for"},
    {"wrong_kind", "the result was the wrong kind of file"},
    {"unsafe_diagram", "the diagram contained more than a drawing"},
    {"math_stylesheet", "the maths styles couldn't be checked"},
    {"wrong_artifact_kind", "the renderer answered with the wrong artifact kind"},
    {"transcoder_disagreed", "the transcoder table and the construct disagreed"},
}};

constexpr std::array<std::string_view, 13> kCauseManifestNames{
    "capability-disabled", "renderer-unavailable", "renderer-timeout", "renderer-failed",
    "unknown-language",    "asset-missing",        "asset-not-local",  "asset-over-budget",
    "asset-skipped",       "unsafe-scheme",        "cross-note-link",  "nested-transclusion",
    "transclusion-unresolved"};
constexpr std::array<std::string_view, 13> kCauseSummaryKinds{
    "capability_disabled", "renderer_unavailable", "renderer_timeout", "renderer_failed",
    "unknown_language",    "asset_missing",        "asset_not_local",  "asset_over_budget",
    "asset_skipped",       "unsafe_scheme",        "cross_note_link",  "nested_transclusion",
    "transclusion_unresolved"};
// Stops the build when a cause is added without a manifest name. It compares counts only: the
// order of the names, and the parallel summary table above, have to be kept in step with the
// variant by hand.
static_assert(std::variant_size_v<DegradationCause> == kCauseManifestNames.size());

// Curly quotes around a name in note texts.
std::string quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// Joins several lambdas into one callable by inheriting all their call operators, so that
// std::visit picks the lambda whose parameter matches the active cause.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Adds one to blocks_in and one to a single outcome counter, so blocks_in stays equal to rendered
// + degraded + dropped for any counts changed only through here.
void count(ExportCounts& counts, BlockOutcome outcome) {
  ++counts.blocks_in;
  switch (outcome) {
    case BlockOutcome::Rendered: ++counts.rendered; break;
    case BlockOutcome::Degraded: ++counts.degraded; break;
    case BlockOutcome::Dropped: ++counts.dropped; break;
  }
}

}  // namespace

// The enum value is used as the index without a range check, so it must be a declared enumerator.
// The other table lookups below rely on the same rule.
std::string_view capability_id(ExportCapability capability) {
  return kCapabilityIds[static_cast<std::size_t>(capability)];
}

std::string_view capability_label(ExportCapability capability) {
  return kCapabilityLabels[static_cast<std::size_t>(capability)];
}

// Inverse of capability_id. The match is exact and case-sensitive: "fold-state" is found at
// position 4 and gives FoldState, while "Images" gives nullopt.
std::optional<ExportCapability> capability_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kCapabilityIds.size(); ++i) {
    if (kCapabilityIds[i] == id) return static_cast<ExportCapability>(i);
  }
  return std::nullopt;
}

std::string_view construct_tag_name(ConstructTag tag) { return kConstructNames[static_cast<std::size_t>(tag)]; }

std::string_view outcome_name(DegradationOutcome outcome) {
  return outcome == DegradationOutcome::Dropped ? "dropped" : "degraded";
}

std::string_view transclusion_state_manifest_name(TransclusionState state) {
  return kStates[static_cast<std::size_t>(state)].manifest;
}

std::string_view transclusion_state_summary_name(TransclusionState state) {
  return kStates[static_cast<std::size_t>(state)].summary;
}

std::string_view transclusion_state_wording(TransclusionState state) {
  return kStates[static_cast<std::size_t>(state)].wording;
}

std::string_view renderer_failure_kind_name(RendererFailure::Kind kind) {
  return kFailures[static_cast<std::size_t>(kind)].kind;
}

// The message is used for DiagramInvalid alone; for the other kinds it is ignored and the table's
// fixed text is returned.
std::string renderer_failure_reason(const RendererFailure& failure) {
  if (failure.kind == RendererFailure::Kind::DiagramInvalid) return failure.message;
  return std::string(kFailures[static_cast<std::size_t>(failure.kind)].reason);
}

std::string_view cause_manifest_name(const DegradationCause& cause) { return kCauseManifestNames[cause.index()]; }

std::string_view cause_summary_kind(const DegradationCause& cause) { return kCauseSummaryKinds[cause.index()]; }

std::string format_mib_tenths(std::uint64_t bytes) {
  constexpr std::uint64_t kMib = 1u << 20;
  // Tenths, rounded half up, without overflowing for any 64-bit size.
  const std::uint64_t whole = bytes / kMib;
  const std::uint64_t rest = bytes % kMib;
  // Only the remainder is multiplied before the division, which keeps the sum in range. Rounding
  // can carry into the whole part: 2,097,151 bytes give whole 1 and rest 1,048,575, the rest
  // rounds to 10 tenths, and 10 + 10 = 20 prints as "2.0". Sizes below 52,429 bytes print as
  // "0.0".
  const std::uint64_t tenths = whole * 10 + (rest * 10 + kMib / 2) / kMib;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string degradation_note_text(const DegradationCause& cause) {
  // Each cause has its own lambda and there is no catch-all, so a new cause does not compile until
  // it has a sentence. std::visit needs one return type from all of them, which is why plain
  // literals are wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const cause::CapabilityDisabled& c) {
            return std::string(capability_label(c.capability)) + " was switched off for this export.";
          },
          [](const cause::RendererUnavailable&) {
            return std::string("This couldn't be drawn, so its source is shown instead.");
          },
          [](const cause::RendererTimeout&) {
            return std::string("Rendering this took too long, so its source is shown instead.");
          },
          [](const cause::RendererFailed& c) { return "This couldn't be drawn: " + renderer_failure_reason(c.failure); },
          [](const cause::UnknownLanguage& c) {
            return "No highlighting is available for " + quoted(c.language) + ".";
          },
          [](const cause::AssetMissing&) { return std::string("This file is not in the vault."); },
          [](const cause::AssetNotLocal&) { return std::string("This file hasn't been downloaded to this device yet."); },
          [](const cause::AssetOverBudget& c) {
            return "This file is too large to include (" + format_mib_tenths(c.encoded_bytes) + " MiB).";
          },
          [](const cause::AssetSkipped&) { return std::string("This file was left out of the export."); },
          [](const cause::UnsafeScheme& c) {
            // The colon is added here, so a stored scheme of "ftp" is shown as "ftp:" inside the
            // quotes.
            return "A " + quoted(c.scheme + ":") + " link was turned into plain text.";
          },
          [](const cause::CrossNoteLink& c) { return quoted(c.target) + " is another note, so it isn't in this file."; },
          [](const cause::NestedTransclusion& c) {
            return quoted(c.target) + " is embedded inside an embedded note, so it isn't included.";
          },
          [](const cause::TransclusionUnresolved& c) {
            // For a target "Plan" in state Cycle the quoted name is followed by "couldn't be
            // included: it embeds itself".
            return quoted(c.target) + " couldn't be included: " + std::string(transclusion_state_wording(c.state));
          },
      },
      cause);
}

ExportNode write_degradation_note(const DegradationCause& cause) {
  ExportNode span = ExportNode::element("span");
  span.set_attr("class", "ex-note");
  span.push_child(text_node(degradation_note_text(cause)));
  return span;
}

// Call it once per block, with all the block's causes together; a second call for the same block
// would count it twice.
void record_block_outcome(CensusRecorder& recorder, const BlockOrigin& origin, const BlockLocator& locator,
                          ConstructTag tag, BlockOutcome outcome, std::vector<DegradationCause> causes) {
  // Blocks of all embedded notes share one census. Which note a block came from survives only in
  // the origin of its degradation records.
  ExportCensus& census = origin.is_host() ? recorder.host : recorder.transcluded;
  count(census.totals, outcome);
  // The same outcome goes to the totals and to the tag's counts, so the per-tag counts add up to
  // the totals.
  count(census.by_tag[static_cast<std::size_t>(tag)], outcome);
  if (outcome == BlockOutcome::Rendered) return;
  const DegradationOutcome recorded =
      outcome == BlockOutcome::Dropped ? DegradationOutcome::Dropped : DegradationOutcome::Degraded;
  // A degraded block with two causes yields two records with equal origin and locator but is
  // counted once, so the number of records can differ from degraded + dropped. An empty cause list
  // leaves the count without a record.
  for (auto& cause : causes) {
    recorder.degradations.push_back(ExportDegradation{origin, locator, tag, recorded, std::move(cause)});
  }
}

std::vector<std::pair<ConstructTag, ExportCounts>> census_export_blocks(const ExportCensus& census) {
  std::vector<std::pair<ConstructTag, ExportCounts>> out;
  for (std::size_t i = 0; i < kConstructTagCount; ++i) {
    if (census.by_tag[i].blocks_in != 0) out.emplace_back(static_cast<ConstructTag>(i), census.by_tag[i]);
  }
  return out;
}

std::string block_label(const BlockOrigin& origin, const BlockLocator& locator) {
  std::string text;
  if (locator.kind == BlockLocator::Kind::Anchor) {
    text = "^" + locator.anchor;
  } else {
    // Joins the indices with dots; an empty path gives empty text.
    for (std::size_t i = 0; i < locator.path.size(); ++i) {
      if (i > 0) text += '.';
      text += std::to_string(locator.path[i]);
    }
  }
  if (origin.is_host()) return text;
  return origin.rel_path + ":" + text;
}

ExportResultSummary build_export_result(std::string dest, std::uint64_t bytes_written, const CensusRecorder& recorder) {
  // Members are filled by position. The two counts have the same type, so exchanging host and
  // transcluded here would compile unnoticed. The recorder is copied from and stays usable.
  return ExportResultSummary{std::move(dest), bytes_written, recorder.host.totals, recorder.transcluded.totals,
                             recorder.degradations};
}

}  // namespace tovel::exports
