#pragma once
// The collected export tree: a note's snapshot turned into the blocks the
// export writes, each with its construct and everything its HTML form needs.
// Callouts absorb their bodies, embedded notes are inlined, links and wikilinks
// are classified, headings get ids, and code, formulas and diagrams get the
// artifact ids the front end renders them under. Nothing is dropped silently:
// what cannot be shown is kept as a cause or a state. A pure function of the
// snapshot, the options and the footnote labels; deep outlines are walked with
// explicit stacks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "components/markdown/embed.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/model.hpp"
#include "features/derived/links.hpp"
#include "features/export/census.hpp"
#include "features/export/snapshot.hpp"

namespace tovel::exports {

using ArtifactId = std::uint32_t;

enum class LinkTargetKind : std::uint8_t { Note = 0, UnsafeScheme = 1, Unknown = 2, External = 3, InDocument = 4 };

struct WikilinkTarget {
  enum class Kind : std::uint8_t { InNote, OtherNote, Unresolved };
  Kind kind = Kind::Unresolved;
  std::string value;  // InNote: the anchor; OtherNote: the page's rel_path
  friend bool operator==(const WikilinkTarget&, const WikilinkTarget&) = default;
};

struct ExportInline {
  enum class Kind : std::uint8_t {
    Text, Strong, Em, Strike, Highlight, Code, Link, Wikilink, Tag, InlineMath, FootnoteRef
  };
  Kind kind = Kind::Text;
  // Text: the text; Code: the code; Tag: the name; InlineMath: the TeX; FootnoteRef: the label;
  // Wikilink: the display text.
  std::string text;
  std::vector<ExportInline> children;  // Strong, Em, Strike, Highlight, Link
  std::string href;                    // Link: as written; Wikilink: the target as written
  LinkTargetKind link_kind = LinkTargetKind::Unknown;
  WikilinkTarget wikilink;
  std::optional<std::string> anchor;  // Wikilink, as written
  ArtifactId artifact = 0;            // InlineMath
  bool defined = false;               // FootnoteRef

  static ExportInline plain(std::string text);
  friend bool operator==(const ExportInline&, const ExportInline&) = default;
};

// Export options the collection reads.
struct CollectOptions {
  std::array<bool, kCapabilityCount> capabilities{true, true, true, true, true, true};
  std::set<std::string> included_assets;  // large asset targets the user chose to include
  bool has(ExportCapability c) const { return capabilities[static_cast<std::size_t>(c)]; }
};

struct FrontMatterRow {
  bool pair = false;
  std::string key;    // pair
  std::string value;  // pair: the value; plain: the line
  friend bool operator==(const FrontMatterRow&, const FrontMatterRow&) = default;
};

using InlineRuns = std::vector<ExportInline>;

// One construct; which fields mean something depends on the tag.
struct ExportConstruct {
  ConstructTag tag = ConstructTag::Paragraph;
  InlineRuns runs;                     // bullet, ordered, task, quote, heading, paragraph
  std::uint64_t number = 1;            // ordered: the item number
  std::uint64_t width = 0;             // ordered: digits of the largest number of its run
  markdown::TaskState state;           // task
  std::uint8_t quote_depth = 1;        // quote
  std::string label;                   // callout: the kind as written, lowercased
  std::optional<InlineRuns> title;     // callout
  std::uint8_t fold = 2;               // callout: 0 collapsed, 1 expanded, 2 none
  std::uint8_t callout_code = 13;      // callout
  std::string heading_id;              // heading
  std::uint8_t level = 1;              // heading
  std::string source;                  // code, mermaid: the source; math: the TeX; frontmatter, raw: the text
  std::optional<std::string> language; // code
  ArtifactId artifact = 0;             // code, mermaid, math
  std::vector<std::uint8_t> alignments;        // table
  std::vector<InlineRuns> header;              // table
  std::vector<std::vector<InlineRuns>> body;   // table
  std::vector<FrontMatterRow> rows;            // frontmatter
  std::string target;                  // image, audio, transclusion: as written
  std::string alt;                     // image
  std::optional<ExportAsset> asset;    // image: the embedded file (when no cause)
  std::optional<DegradationCause> cause;  // image, audio
  markdown::EmbedSize size;            // image
  std::string url;                     // audio (when no cause)
  std::optional<std::string> anchor;   // transclusion
  TransclusionState transclusion = TransclusionState::Inlined;  // transclusion

  friend bool operator==(const ExportConstruct&, const ExportConstruct&) = default;
};

struct ExportBlock {
  BlockLocator locator;
  BlockOrigin origin;
  std::vector<ExportBlock> children;
  std::optional<std::string> anchor;
  ExportConstruct construct;
  bool collapsed = false;

  ExportBlock() = default;
  ExportBlock(const ExportBlock&) = default;
  ExportBlock(ExportBlock&&) noexcept = default;
  ExportBlock& operator=(const ExportBlock&) = default;
  ExportBlock& operator=(ExportBlock&&) noexcept = default;
  ~ExportBlock();  // without recursion, for deep outlines
};

struct BlockTreeNode {
  std::size_t index = 0;
  std::vector<BlockTreeNode> children;

  BlockTreeNode() = default;
  explicit BlockTreeNode(std::size_t i) : index(i) {}
  BlockTreeNode(const BlockTreeNode&) = default;
  BlockTreeNode(BlockTreeNode&&) noexcept = default;
  BlockTreeNode& operator=(const BlockTreeNode&) = default;
  BlockTreeNode& operator=(BlockTreeNode&&) noexcept = default;
  ~BlockTreeNode();
};

// What one collection consults; one per export.
struct CollectContext {
  CollectContext(const ExportSnapshot& snapshot, CollectOptions options, std::set<std::string> footnote_labels,
                 std::set<std::size_t> collapsed = {});
  const ExportSnapshot& snapshot;
  CollectOptions options;
  std::set<std::string, std::less<>> footnote_labels;
  std::set<std::size_t> collapsed;  // host block indices
  std::map<std::string, std::size_t, std::less<>> heading_counts;
  ArtifactId next_artifact = 0;
  derived::LinkResolver pages;
  // Kept by the walk: the embeds being expanded on the current path, and whether the block at
  // hand comes from an embedded note.
  std::vector<EmbedKey> expanding;
  bool in_transcluded = false;

  ArtifactId take_artifact() { return next_artifact++; }
};

// ---- Inline runs --------------------------------------------------------------------------------

InlineRuns collect_export_inlines(const std::vector<markdown::InlineRun>& runs, CollectContext& ctx);
InlineRuns block_inline_nodes(const markdown::Block& block, CollectContext& ctx);
std::string flatten_inline_text(const InlineRuns& runs);
LinkTargetKind classify_link(std::string_view href, const derived::LinkResolver& pages);
std::string wikilink_display_text(std::string_view text, std::string_view target,
                                  const std::optional<std::string>& anchor);
WikilinkTarget wikilink_target(std::string_view target, const std::optional<std::string>& anchor,
                               std::string_view note_rel_path, const derived::LinkResolver& pages);
// The label of a footnote definition line ("[^label]: …", leading white space allowed), or none.
std::optional<std::string> footnote_label_of_line(std::string_view line);
// Every footnote label defined in a note's text.
std::set<std::string> footnote_labels_of(std::string_view text);

// ---- Constructs ---------------------------------------------------------------------------------

std::vector<FrontMatterRow> front_matter_rows(std::string_view text);
// The TeX of a raw block that is display maths only.
std::optional<std::string> display_math_tex(std::string_view text);
std::string heading_id_base(const InlineRuns& runs);
ExportConstruct build_export_construct(const markdown::Block& block, bool first_of_list, CollectContext& ctx);
void assign_ordinal_widths(std::vector<ExportBlock>& siblings);
// "{depth}\x1F{earlier blocks of the same depth and text}\x1F{text}", as the editor records folds.
std::vector<std::string> block_keys(const std::vector<markdown::Block>& blocks);
std::set<std::size_t> collapsed_block_indices(const std::vector<markdown::Block>& blocks,
                                              const std::vector<std::string>& collapsed_keys);
// "./" and the target with "#", "%", "?" and "\" percent-encoded.
std::string audio_source_url(std::string_view target);

// ---- Tree and walk ------------------------------------------------------------------------------

std::vector<BlockTreeNode> build_block_tree(const std::vector<std::uint64_t>& depths);
std::vector<ExportBlock> collect_export_blocks(const std::vector<BlockTreeNode>& nodes,
                                               const std::vector<markdown::Block>& blocks,
                                               const std::vector<std::uint64_t>& parent_path, CollectContext& ctx,
                                               const BlockOrigin& origin, bool continuing);
// The whole snapshot, from the top.
std::vector<ExportBlock> collect_snapshot(CollectContext& ctx);

// Counts one produced block with its own origin, locator and tag (see census.hpp).
void record_block_outcome(CensusRecorder& recorder, const ExportBlock& block, BlockOutcome outcome,
                          std::vector<DegradationCause> causes);

// ---- Artifact requests --------------------------------------------------------------------------

struct ArtifactRequest {
  enum class Kind : std::uint8_t { CodeHighlight, Mermaid, BlockMath, InlineMath };
  ArtifactId id = 0;
  Kind kind = Kind::CodeHighlight;
  std::string source;    // the code, the diagram or the TeX
  std::string language;  // code-highlight
  friend bool operator==(const ArtifactRequest&, const ArtifactRequest&) = default;
};

std::vector<ArtifactRequest> gather_artifact_requests(const std::vector<ExportBlock>& tree,
                                                      const CollectOptions& options);

}  // namespace tovel::exports
