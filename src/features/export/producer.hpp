#pragma once
// The rows of an exported document: every collected block becomes one list
// row holding its content element and, when it has children, a nested list of
// their rows. One transcoder per construct writes the content; a shared row
// wrapper adds the row, the fold button and the nested list. What cannot be
// shown as written gets a fallback form and its causes, which the producer
// records in the census. The inline writer turns inline runs into nodes the
// same way. Pure functions of the tree and the answers.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "features/export/census.hpp"
#include "features/export/collect.hpp"
#include "features/export/fulfil.hpp"
#include "features/export/node.hpp"

namespace tovel::exports {

// Shared read-only by every transcoder of one export.
struct TranscodeContext {
  const ArtifactAnswers* answers = nullptr;
  std::array<bool, kCapabilityCount> capabilities{true, true, true, true, true, true};
  std::string id_prefix;

  bool has(ExportCapability c) const { return capabilities[static_cast<std::size_t>(c)]; }
  const ArtifactAnswer* answer(ArtifactId id) const;
};

struct TranscodeOutcome {
  enum class Kind : std::uint8_t { Rendered, Degraded, Dropped };
  Kind kind = Kind::Rendered;
  ExportNode node;  // Rendered, Degraded
  std::vector<DegradationCause> causes;

  static TranscodeOutcome rendered(ExportNode node) { return {Kind::Rendered, std::move(node), {}}; }
  // Rendered when there are no causes.
  static TranscodeOutcome with_causes(ExportNode node, std::vector<DegradationCause> causes);
};

// What a transcoder asks of the row wrapper.
struct WrapperSpec {
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::string>> attrs;
  bool foldable = false;
};

using Transcoder = TranscodeOutcome (*)(const ExportBlock& block, std::vector<ExportNode> children,
                                        const TranscodeContext& ctx);
using TranscoderTable = std::array<std::pair<ConstructTag, Transcoder>, kConstructTagCount>;

TranscodeOutcome transcode_bullet(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_ordered(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_task(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_quote(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_callout(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_rule(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_heading(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_paragraph(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_code_block(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_diagram(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_math(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_table(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_frontmatter(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_image(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_audio(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_embed(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);
TranscodeOutcome transcode_raw(const ExportBlock&, std::vector<ExportNode>, const TranscodeContext&);

// One entry per construct, in tag order.
const TranscoderTable& transcoder_table();

// Children first; every block is counted in the recorder, its children before it. Walks deep
// outlines without recursion.
std::vector<ExportNode> produce_export_blocks(const std::vector<ExportBlock>& blocks, const TranscoderTable& table,
                                              const TranscodeContext& ctx, CensusRecorder& recorder);

ExportNode write_fold_wrapper(const ExportBlock& block, const WrapperSpec& spec, ExportNode content,
                              std::vector<ExportNode> children);

// The answer's HTML, or why there is none. `language` only for code.
std::variant<std::string, DegradationCause> lookup_artifact(const TranscodeContext& ctx, ArtifactId id,
                                                            ExportCapability capability,
                                                            const std::optional<std::string>& language);

// Gives every row `data-bullet-mark`, the parity of its list depth; the rows an embed row
// inlines start again at 0.
void mark_bullet_depth(std::vector<ExportNode>& rows);

// ---- Inline runs --------------------------------------------------------------------------------

struct InlineHtml {
  std::vector<ExportNode> nodes;  // one per run
  std::vector<DegradationCause> causes;
};

InlineHtml write_export_inline_runs(const InlineRuns& runs, const TranscodeContext& ctx);

// The scheme named by an unsafe link: before the first ":", ASCII lower-cased; the whole href
// when it has no ":".
std::string unsafe_link_scheme(std::string_view href);

// Standard base64 with "=" padding.
std::string encode_base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

// The kind name of callout code 0…12; "note" for any other.
std::string_view callout_kind_name(std::uint8_t code);
inline constexpr std::size_t kCalloutKindCount = 13;

}  // namespace tovel::exports
