/*
 * Pins down how an export reports what became of each block: the wording shown to readers, the two
 * JSON forms of a cause, and the counts. Blocks are recorded into a CensusRecorder, which keeps
 * separate counts for the host note and for embedded notes but one shared list of degradations.
 * The recorder then feeds the census JSON, the single degradation records and the final result
 * summary. JSON is mostly compared as text, so the order of fields matters as much as their
 * values.
 */
#include "features/export/census.hpp"

#include <gtest/gtest.h>

#include "features/export/census_json.hpp"

namespace tovel::exports {
namespace {

// The two JSON forms differ in shape and spelling. The manifest form uses hyphens, and is a bare
// string for a cause without data or an object keyed by the cause's name for one with data. The
// summary form uses underscores and is an object with a kind in both cases, the data sitting
// beside it. The size in the over-budget note is in MiB: 62'914'560 / 1'048'576 = 60.0.
TEST(DegradationCauseTest, NoteTextsAndBothJsonForms) {
  struct Case {
    DegradationCause cause;
    std::string note;
    std::string manifest;
    std::string summary;
  };
  const Case cases[] = {
      {cause::CapabilityDisabled{ExportCapability::Math}, "Maths was switched off for this export.",
       R"({"capability-disabled":{"capability":"math"}})", R"({"kind":"capability_disabled","capability":"math"})"},
      {cause::RendererUnavailable{}, "This couldn't be drawn, so its source is shown instead.",
       R"("renderer-unavailable")", R"({"kind":"renderer_unavailable"})"},
      {cause::RendererTimeout{}, "Rendering this took too long, so its source is shown instead.",
       R"("renderer-timeout")", R"({"kind":"renderer_timeout"})"},
      {cause::RendererFailed{RendererFailure{RendererFailure::Kind::DiagramInvalid, "Parse error on line 2"}},
       "This couldn't be drawn: Parse error on line 2",
       R"({"renderer-failed":{"failure":{"kind":"diagram_invalid","message":"Parse error on line 2"}}})",
       R"({"kind":"renderer_failed","failure":{"kind":"diagram_invalid","message":"Parse error on line 2"}})"},
      {cause::UnknownLanguage{"brainfuck"}, "No highlighting is available for \u201Cbrainfuck\u201D.",
       R"({"unknown-language":{"language":"brainfuck"}})", R"({"kind":"unknown_language","language":"brainfuck"})"},
      {cause::AssetMissing{}, "This file is not in the vault.", R"("asset-missing")", R"({"kind":"asset_missing"})"},
      {cause::AssetNotLocal{}, "This file hasn't been downloaded to this device yet.", R"("asset-not-local")",
       R"({"kind":"asset_not_local"})"},
      {cause::AssetOverBudget{62'914'560}, "This file is too large to include (60.0 MiB).",
       R"({"asset-over-budget":{"encoded_bytes":62914560}})",
       R"({"kind":"asset_over_budget","encoded_bytes":62914560})"},
      {cause::AssetSkipped{}, "This file was left out of the export.", R"("asset-skipped")",
       R"({"kind":"asset_skipped"})"},
      {cause::UnsafeScheme{"javascript"}, "A \u201Cjavascript:\u201D link was turned into plain text.",
       R"({"unsafe-scheme":{"scheme":"javascript"}})", R"({"kind":"unsafe_scheme","scheme":"javascript"})"},
      {cause::CrossNoteLink{"Plan"}, "\u201CPlan\u201D is another note, so it isn't in this file.",
       R"({"cross-note-link":{"target":"Plan"}})", R"({"kind":"cross_note_link","target":"Plan"})"},
      {cause::NestedTransclusion{"Deep"}, "\u201CDeep\u201D is embedded inside an embedded note, so it isn't included.",
       R"({"nested-transclusion":{"target":"Deep"}})", R"({"kind":"nested_transclusion","target":"Deep"})"},
      {cause::TransclusionUnresolved{"Other", TransclusionState::Cycle},
       "\u201COther\u201D couldn't be included: it embeds itself",
       R"({"transclusion-unresolved":{"target":"Other","state":"cycle"}})",
       R"({"kind":"transclusion_unresolved","target":"Other","state":"cycle"})"},
  };
  // Ties the table to the variant: adding a cause without adding a case here stops the build.
  static_assert(std::size(cases) == std::variant_size_v<DegradationCause>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The cases must also stand in the variant's own order. Together with the size check, this
    // proves that each cause is covered once.
    EXPECT_EQ(c.cause.index(), i);
    EXPECT_EQ(degradation_note_text(c.cause), c.note) << i;
    EXPECT_EQ(cause_manifest_json(c.cause).dump(), c.manifest) << i;
    EXPECT_EQ(cause_summary_json(c.cause).dump(), c.summary) << i;
  }
}

// Hyphens in the manifest and underscores in the summary hold for the state names too, so
// "nested-inert" and "nested_inert" are the same state. Inlined has a wording as well, although it
// names a success.
TEST(DegradationCauseTest, StateNamesInBothFormsAndTheirWording) {
  struct Case {
    TransclusionState state;
    std::string manifest;
    std::string summary;
    std::string note;
  };
  const Case cases[] = {
      {TransclusionState::Inlined, "inlined", "inlined", "“X” couldn't be included: it was included"},
      {TransclusionState::NestedInert, "nested-inert", "nested_inert",
       "“X” couldn't be included: it is embedded inside an embedded note"},
      {TransclusionState::UnresolvedPage, "unresolved-page", "unresolved_page",
       "“X” couldn't be included: no note with that name was found"},
      {TransclusionState::UnresolvedAnchor, "unresolved-anchor", "unresolved_anchor",
       "“X” couldn't be included: that block was not found in the note"},
      {TransclusionState::Cycle, "cycle", "cycle", "“X” couldn't be included: it embeds itself"},
      {TransclusionState::DepthExceeded, "depth-exceeded", "depth_exceeded",
       "“X” couldn't be included: it is nested too deeply"},
      {TransclusionState::BudgetExceeded, "budget-exceeded", "budget_exceeded",
       "“X” couldn't be included: it is too large"},
      {TransclusionState::Disabled, "disabled", "disabled",
       "“X” couldn't be included: embedded notes were switched off for this export"},
  };
  for (const auto& c : cases) {
    const DegradationCause cause = cause::TransclusionUnresolved{"X", c.state};
    EXPECT_EQ(cause_manifest_json(cause)["transclusion-unresolved"]["state"], c.manifest);
    EXPECT_EQ(cause_summary_json(cause)["state"], c.summary);
    EXPECT_EQ(degradation_note_text(cause), c.note);
  }
}

TEST(DegradationCauseTest, CapabilityIdsLabelsAndFailureReasons) {
  // The label is put into one fixed sentence, so the verb stays "was" even after a plural. Math is
  // not in this list because its label is checked in the first table.
  const std::pair<ExportCapability, std::string> labels[] = {
      {ExportCapability::Images, "Images was switched off for this export."},
      {ExportCapability::Diagrams, "Diagrams was switched off for this export."},
      {ExportCapability::Code, "Code highlighting was switched off for this export."},
      {ExportCapability::FoldState, "Fold state was switched off for this export."},
      {ExportCapability::Transclusions, "Embedded notes was switched off for this export."},
  };
  for (const auto& [capability, note] : labels) {
    EXPECT_EQ(degradation_note_text(cause::CapabilityDisabled{capability}), note);
    // Turning a capability into its id and back must give the same capability.
    EXPECT_EQ(capability_from_id(capability_id(capability)), capability);
  }
  EXPECT_EQ(capability_id(ExportCapability::FoldState), "fold-state");
  // Ids are matched exactly: a capital letter gives no capability.
  EXPECT_EQ(capability_from_id("Images"), std::nullopt);

  // This kind has no message field, so the text given is dropped. DiagramInvalid, in the first
  // table, does write its message.
  EXPECT_EQ(renderer_failure_json(RendererFailure{RendererFailure::Kind::HighlightNotExact, "ignored"}).dump(),
            R"({"kind":"highlight_not_exact"})");
  // With an empty message the kind supplies its own sentence, where the diagram error above shows
  // the message it was given.
  EXPECT_EQ(degradation_note_text(cause::RendererFailed{RendererFailure{RendererFailure::Kind::MathAssetsAbsent, {}}}),
            "This couldn't be drawn: The maths fonts couldn't be loaded.");
  EXPECT_EQ(renderer_failure_kind_name(RendererFailure::Kind::TranscoderDisagreed), "transcoder_disagreed");
}

// The value is rounded to the nearest tenth, not cut: 1'048'575 bytes, one short of a MiB, gives
// 1.0, and 53'333'336 / 1'048'576 = 50.86 gives 50.9.
TEST(DegradationCauseTest, MebibytesHaveOneDecimal) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {62'914'560, "60.0"}, {1'572'864, "1.5"}, {0, "0.0"}, {1'048'575, "1.0"}, {54'525'952, "52.0"},
      {53'333'336, "50.9"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_mib_tenths(bytes), text) << bytes;
}

// The target comes from a note, so it has to be escaped on its way into HTML: "a<b" becomes
// "a&lt;b". The quotation marks and the apostrophe pass through unchanged.
TEST(DegradationCauseTest, NoteElementIsASpanOfClassExNote) {
  EXPECT_EQ(render_export_node(write_degradation_note(cause::CrossNoteLink{"a<b"})),
            "<span class=\"ex-note\">\u201Ca&lt;b\u201D is another note, so it isn't in this file.</span>");
}

// Three causes on one paragraph raise the counts by one block, not three, but leave three records,
// in the order the causes were given.
TEST(ExportCensusTest, ABlockIsCountedOnceWithOneRecordPerCause) {
  CensusRecorder recorder;
  const BlockLocator at = BlockLocator::at({2, 0, 3});
  record_block_outcome(recorder, BlockOrigin::host(), at, ConstructTag::Paragraph, BlockOutcome::Degraded,
                       {cause::CrossNoteLink{"A"}, cause::CrossNoteLink{"B"}, cause::UnsafeScheme{"javascript"}});
  // The four numbers are blocks in, rendered, degraded and dropped. The same set is kept for the
  // whole note and for each construct, so both have to move together.
  EXPECT_EQ(recorder.host.totals, (ExportCounts{1, 0, 1, 0}));
  EXPECT_EQ(recorder.host.by_tag[static_cast<std::size_t>(ConstructTag::Paragraph)], (ExportCounts{1, 0, 1, 0}));
  // A host block must leave the counts for embedded notes untouched.
  EXPECT_EQ(recorder.transcluded, ExportCensus{});
  ASSERT_EQ(recorder.degradations.size(), 3u);
  EXPECT_EQ(recorder.degradations[0].cause, DegradationCause(cause::CrossNoteLink{"A"}));
  EXPECT_EQ(recorder.degradations[1].cause, DegradationCause(cause::CrossNoteLink{"B"}));
  EXPECT_EQ(recorder.degradations[2].cause, DegradationCause(cause::UnsafeScheme{"javascript"}));
  for (const auto& d : recorder.degradations) {
    EXPECT_EQ(d.locator, at);
    EXPECT_EQ(d.construct, ConstructTag::Paragraph);
    EXPECT_EQ(d.outcome, DegradationOutcome::Degraded);
  }
}

// Blocks in must equal the sum of rendered, degraded and dropped, as each block has a single
// outcome. The heading is recorded first but listed after the bullets, because the list follows
// the order of the tags and not of arrival.
TEST(ExportCensusTest, CountsByOriginAndConstructInTagOrder) {
  CensusRecorder recorder;
  const auto host = BlockOrigin::host();
  record_block_outcome(recorder, host, BlockLocator::at({0}), ConstructTag::Heading, BlockOutcome::Rendered,
                       {cause::AssetMissing{}});  // a rendered block records nothing
  for (std::uint64_t i = 1; i <= 3; ++i) {
    record_block_outcome(recorder, host, BlockLocator::at({i}), ConstructTag::Bullet, BlockOutcome::Rendered, {});
  }
  // The origin decides which counts change, so this image is missing from the host's list below,
  // but its degradation goes into the shared one.
  record_block_outcome(recorder, BlockOrigin::transcluded("a/b.md"), BlockLocator::anchored("abc"),
                       ConstructTag::Image, BlockOutcome::Dropped, {cause::AssetMissing{}});
  const auto list = census_export_blocks(recorder.host);
  // Constructs that never occurred are left out, so two entries remain.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].first, ConstructTag::Bullet);
  EXPECT_EQ(list[0].second, (ExportCounts{3, 3, 0, 0}));
  EXPECT_EQ(list[1].first, ConstructTag::Heading);
  EXPECT_EQ(list[1].second, (ExportCounts{1, 1, 0, 0}));
  EXPECT_EQ(recorder.host.totals, (ExportCounts{4, 4, 0, 0}));
  EXPECT_EQ(recorder.transcluded.totals, (ExportCounts{1, 0, 0, 1}));
  ASSERT_EQ(recorder.degradations.size(), 1u);
  EXPECT_EQ(recorder.degradations[0].outcome, DegradationOutcome::Dropped);

  EXPECT_EQ(serialize_census_object(recorder.host).dump(),
            R"({"totals":{"blocks_in":4,"rendered":4,"degraded":0,"dropped":0},"by_construct":[)"
            R"({"construct":"bullet","counts":{"blocks_in":3,"rendered":3,"degraded":0,"dropped":0}},)"
            R"({"construct":"heading","counts":{"blocks_in":1,"rendered":1,"degraded":0,"dropped":0}}]})");
  // With nothing recorded, the totals are still written as zeros and the list is empty, not
  // absent.
  EXPECT_EQ(serialize_census_object(ExportCensus{}).dump(),
            R"({"totals":{"blocks_in":0,"rendered":0,"degraded":0,"dropped":0},"by_construct":[]})");
  // Here origin and locator are objects keyed by their variant, and the cause takes the manifest
  // form, a bare string for this one.
  EXPECT_EQ(serialize_export_degradations(recorder.degradations[0]).dump(),
            R"({"block":{"origin":{"Transcluded":{"rel_path":"a/b.md"}},"locator":{"Anchor":"abc"}},)"
            R"("construct":"image","outcome":"dropped","cause":"asset-missing"})");
}

// A label joins the position numbers with dots, so {2, 0, 3} reads "2.0.3", and marks an anchor
// with ^. Blocks from an embedded note get its path and a colon in front; host blocks get no
// prefix.
TEST(ExportCensusTest, BlockLabelsAndTheResultSummary) {
  struct Case {
    BlockOrigin origin;
    BlockLocator locator;
    std::string label;
  };
  const Case cases[] = {
      {BlockOrigin::host(), BlockLocator::at({2, 0, 3}), "2.0.3"},
      {BlockOrigin::host(), BlockLocator::at({0}), "0"},
      {BlockOrigin::host(), BlockLocator::anchored("abc"), "^abc"},
      {BlockOrigin::transcluded("a/b.md"), BlockLocator::anchored("abc"), "a/b.md:^abc"},
      {BlockOrigin::transcluded("notes/plan.md"), BlockLocator::at({1, 0}), "notes/plan.md:1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_label(c.origin, c.locator), c.label);

  CensusRecorder recorder;
  record_block_outcome(recorder, BlockOrigin::host(), BlockLocator::at({0, 1}), ConstructTag::Transclusion,
                       BlockOutcome::Degraded, {cause::TransclusionUnresolved{"Other", TransclusionState::UnresolvedPage}});
  record_block_outcome(recorder, BlockOrigin::transcluded("o.md"), BlockLocator::at({0}), ConstructTag::Paragraph,
                       BlockOutcome::Rendered, {});
  // The destination and byte count come back as given. The summary carries only the totals of each
  // census, without the split by construct, and replaces origin and locator with the short label.
  // Its cause takes the summary form, hence "unresolved_page" with an underscore. The rendered
  // paragraph shows up in the counts but adds no degradation.
  const auto summary = build_export_result("/tmp/out.html", 1234, recorder);
  EXPECT_EQ(export_result_json(summary).dump(),
            R"({"dest":"/tmp/out.html","bytes_written":1234,)"
            R"("host":{"blocks_in":1,"rendered":0,"degraded":1,"dropped":0},)"
            R"("transcluded":{"blocks_in":1,"rendered":1,"degraded":0,"dropped":0},)"
            R"("degradations":[{"block":"0.1","construct":"transclusion","outcome":"degraded",)"
            R"("cause_spec":{"kind":"transclusion_unresolved","target":"Other","state":"unresolved_page"}}]})");
}

}  // namespace
}  // namespace tovel::exports
