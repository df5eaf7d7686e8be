/*
 * Decides what each Markdown block becomes in the export and gathers what is needed to write it.
 * build_export_construct picks the construct from the block's layout, looks up images, audio and
 * embedded notes in the context's snapshot, and falls back to the raw source when a block cannot
 * be read as its layout says. The context carries state from block to block, such as the heading
 * counts, so blocks should be visited once each and in document order. assign_ordinal_widths runs
 * afterwards on finished siblings, while the block keys are computed from the parsed blocks alone.
 */
#include "features/export/collect.hpp"

#include <algorithm>
#include <memory>

#include "components/markdown/blocks.hpp"
#include "components/markdown/callout.hpp"
#include "components/markdown/frontmatter.hpp"
#include "components/markdown/table.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::exports {

namespace {

// Both limits apply to the encoded size. Up to 2 MiB an image is taken without asking, above that
// and up to 50 MiB only if its target is in included_assets, and beyond 50 MiB not at all.
constexpr std::uint64_t kInlineAssetLimit = 2'097'152;
constexpr std::uint64_t kIncludedAssetLimit = 52'428'800;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Expects a line without its ending, so newline characters do not count as blank here. An empty
// line does.
bool is_blank_fm(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; });
}

// Removes one "\n" or "\r\n"; a lone "\r" at the end is kept.
std::string_view without_line_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

// The text with `indent` removed from the start of every line that begins with it.
std::string remove_line_indent(std::string_view indent, std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The end is set just past the newline, so each line is copied with its own ending. A last
    // line without a newline runs to the end of the text.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    // The match is exact, so a line indented with a tab keeps it when the indent is two spaces.
    if (line.starts_with(indent)) line.remove_prefix(indent.size());
    out += line;
    start = end;
  }
  return out;
}

// Counting starts at 1, so 0 has one digit; 120 is divided down to 12 and then 1, which gives 3.
std::uint64_t digits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Ends with either a cause or an asset set, not both. Target, alt and size are filled before the
// first check, so they are there for the fallback too.
void image_construct(ExportConstruct& c, const markdown::ImageEmbed& image, const CollectContext& ctx) {
  c.tag = ConstructTag::Image;
  c.target = image.target;
  c.alt = image.alt;
  c.size = image.size;
  if (!ctx.options.has(ExportCapability::Images)) {
    c.cause = cause::CapabilityDisabled{ExportCapability::Images};
    return;
  }
  const auto found = ctx.snapshot.images.find(image.target);
  // A target the snapshot does not hold and one recorded as Missing are treated alike.
  if (found == ctx.snapshot.images.end() || found->second.kind == ExportAsset::Kind::Missing) {
    c.cause = cause::AssetMissing{};
    return;
  }
  const ExportAsset& asset = found->second;
  const std::uint64_t encoded = asset.encoded_size();
  // The upper limit is tested first, so listing a target in included_assets cannot lift it. With
  // 3,000,000 encoded bytes an unlisted image is skipped and a listed one is taken; with
  // 60,000,000 both are over budget.
  if (asset.kind == ExportAsset::Kind::TooLarge || encoded > kIncludedAssetLimit) {
    c.cause = cause::AssetOverBudget{encoded};
  } else if (encoded > kInlineAssetLimit && !ctx.options.included_assets.contains(image.target)) {
    c.cause = cause::AssetSkipped{};
  } else {
    c.asset = asset;
  }
}

void audio_construct(ExportConstruct& c, std::string target, const CollectContext& ctx) {
  c.tag = ConstructTag::Audio;
  const auto found = ctx.snapshot.audio.find(target);
  if (found == ctx.snapshot.audio.end() || found->second.kind == ExportAsset::Kind::Missing) {
    c.cause = cause::AssetMissing{};
  } else if (found->second.kind == ExportAsset::Kind::TooLarge) {
    // Reports the size field rather than encoded_size(): audio is referred to by URL and no asset
    // is attached to the construct.
    c.cause = cause::AssetOverBudget{found->second.size};
  } else {
    c.url = audio_source_url(target);
  }
  // Moved last, because the lookup and the URL above still read the target.
  c.target = std::move(target);
}

TransclusionState state_of(const TransclusionResolution& r) {
  switch (r.outcome) {
    case TransclusionResolution::Outcome::Rows: return TransclusionState::Inlined;
    case TransclusionResolution::Outcome::UnresolvedPage: return TransclusionState::UnresolvedPage;
    case TransclusionResolution::Outcome::UnresolvedAnchor: return TransclusionState::UnresolvedAnchor;
    case TransclusionResolution::Outcome::Cycle: return TransclusionState::Cycle;
    case TransclusionResolution::Outcome::Depth: return TransclusionState::DepthExceeded;
    case TransclusionResolution::Outcome::Budget: return TransclusionState::BudgetExceeded;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return TransclusionState::UnresolvedPage;
}

}  // namespace

namespace {

void transclusion_construct(ExportConstruct& c, std::string target, std::optional<std::string> anchor,
                            const CollectContext& ctx) {
  c.tag = ConstructTag::Transclusion;
  c.target = std::move(target);
  c.anchor = std::move(anchor);
  if (!ctx.options.has(ExportCapability::Transclusions)) {
    // Disabled is decided before the lookup, so a switched-off export reports it even for targets
    // that do not exist.
    c.transclusion = TransclusionState::Disabled;
    return;
  }
  // The anchor is part of the key: a whole note and one block of it are separate embeds, resolved
  // and checked for cycles separately.
  EmbedKey key{c.target, c.anchor};
  const auto found = ctx.snapshot.transclusions.find(key);
  if (found == ctx.snapshot.transclusions.end()) {
    // Inside an inlined note, an embed the host does not embed itself was never resolved: it is
    // inert there, not a missing note.
    c.transclusion = ctx.in_transcluded ? TransclusionState::NestedInert : TransclusionState::UnresolvedPage;
    return;
  }
  // Failures found during resolution are kept as they are. Only Inlined goes on to the path check,
  // because only it would be expanded.
  c.transclusion = state_of(found->second);
  // Expanding a pair already being expanded on this path would never end.
  if (c.transclusion == TransclusionState::Inlined &&
      std::find(ctx.expanding.begin(), ctx.expanding.end(), key) != ctx.expanding.end()) {
    c.transclusion = TransclusionState::Cycle;
  }
}

}  // namespace

// ---- Constructs ---------------------------------------------------------------------------------

std::vector<FrontMatterRow> front_matter_rows(std::string_view text) {
  std::vector<FrontMatterRow> rows;
  const auto fm = markdown::parse_front_matter(text);
  if (!fm) return rows;
  // Blank lines wait here until the next line shows where they belong. They join the value if it
  // continues and are dropped if a new row starts or the front matter ends.
  std::vector<std::string_view> held;
  bool blank_value = false;
  // Starts at 1 and stops before closing_index, which leaves out the opening and closing lines.
  for (std::size_t i = 1; i < fm->closing_index && i < fm->lines.size(); ++i) {
    const std::string_view line = without_line_ending(fm->lines[i]);
    if (is_blank_fm(line)) {
      held.push_back(line);
      continue;
    }
    // An indented line continues the pair above it. An unindented list item does so only if the
    // key had nothing after its colon: "tags:" followed by "- a" and "- b" gives the value "- a\n-
    // b", while "- a" after "title: x" starts a row of its own.
    const bool continues =
        !rows.empty() && rows.back().pair &&
        (line.starts_with(' ') || line.starts_with('\t') ||
         (blank_value && (line == "-" || line.starts_with("- ") || line.starts_with("-\t"))));
    if (continues) {
      std::string& value = rows.back().value;
      for (const auto blank : held) {
        value += '\n';
        value += blank;
      }
      held.clear();
      // No newline is added to an empty value, so a list under a bare key does not start with an
      // empty line.
      if (!value.empty()) value += '\n';
      value += line;
      continue;
    }
    held.clear();
    // Splits at the first colon, so "time: 10:30" gives the key "time" and the value "10:30".
    const std::size_t colon = line.find(':');
    std::string_view key = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // A line without a key is kept whole as a row that is not a pair. Indented lines after it do
    // not attach to it.
    if (colon == std::string_view::npos || key.empty()) {
      rows.push_back(FrontMatterRow{false, {}, std::string(line)});
      blank_value = false;
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    blank_value = std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_space(c) || c == '\v'; });
    // Drops a single space after the colon; further spaces belong to the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    rows.push_back(FrontMatterRow{true, std::string(key), std::string(value)});
  }
  return rows;
}

// Returns the formula only if the block is one display formula and nothing else but whitespace. On
// nullopt the caller exports the block as raw text.
std::optional<std::string> display_math_tex(std::string_view text) {
  std::string_view body = without_line_ending(text);
  body = markdown::split_block_anchor(body).first;
  std::string owned(body);
  std::size_t indent = 0;
  while (indent < owned.size() && (owned[indent] == ' ' || owned[indent] == '\t')) ++indent;
  if (indent > 0) owned = remove_line_indent(std::string(owned.substr(0, indent)), owned);
  // Event offsets refer to this unindented copy, so the slices below must be cut from it and not
  // from the original text.
  const auto events = markdown::scan_block_events(owned);
  const markdown::BlockEvent* math = nullptr;
  for (const auto& event : events) {
    if (event.kind != markdown::BlockEventKind::DisplayMath) continue;
    // With two formulas in one block neither is chosen.
    if (math != nullptr) return std::nullopt;
    math = &event;
  }
  if (math == nullptr || math->end > owned.size() || math->start > math->end) return std::nullopt;
  const std::string_view all(owned);
  const std::string_view before = all.substr(0, math->start);
  const std::string_view after = all.substr(math->end);
  if (!std::all_of(before.begin(), before.end(), is_ascii_space) ||
      !std::all_of(after.begin(), after.end(), is_ascii_space)) {
    return std::nullopt;
  }
  const std::string_view range = all.substr(math->start, math->end - math->start);
  // The length check keeps the two delimiters from overlapping: "$$$" both starts and ends with
  // "$$", and subtracting 4 from its length would wrap around. "$$x^2$$" gives "x^2", and "$$$$"
  // gives an empty formula.
  if (range.size() < 4 || !range.starts_with("$$") || !range.ends_with("$$")) return std::nullopt;
  return std::string(range.substr(2, range.size() - 4));
}

std::string heading_id_base(const InlineRuns& runs) {
  const std::string text = flatten_inline_text(runs);
  std::string id;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, len] = unicode::decode_utf8(text, pos);
    // Each separator gives its own hyphen and runs are not merged, so "a - b" becomes "a---b".
    // Characters that are neither separators nor alphanumeric are dropped: "What's new?" becomes
    // "whats-new".
    if (cp == ' ' || cp == '\t' || cp == '-' || cp == '_') {
      id += '-';
    } else if ((cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp))) || (cp >= 0x80 && unicode::is_alphanumeric(cp))) {
      const std::string lower = unicode::to_lower_full(std::string_view(text).substr(pos, len));
      // Full lower-casing can turn one character into several code points, as with U+0130. Only
      // the first is kept, so a character adds at most one to the id.
      id += lower.substr(0, unicode::char_len(lower, 0));
    }
    pos += len;
  }
  const std::size_t first = id.find_first_not_of('-');
  // Reached when the heading is empty or leaves nothing but hyphens, so the id is never empty.
  if (first == std::string::npos) return "section";
  return id.substr(first, id.find_last_not_of('-') - first + 1);
}

// Escapes the characters that would change how the path is read: "#" and "?" would end it, and an
// unescaped "%" could start an escape, so "a%20b" becomes "./a%2520b". Slashes stay, which keeps
// folders working; spaces and other characters pass through unchanged.
std::string audio_source_url(std::string_view target) {
  std::string url = "./";
  for (const char c : target) {
    switch (c) {
      case '#': url += "%23"; break;
      case '%': url += "%25"; break;
      case '?': url += "%3F"; break;
      case '\\': url += "%5C"; break;
      default: url += c;
    }
  }
  return url;
}

ExportConstruct build_export_construct(const markdown::Block& block, bool first_of_list, CollectContext& ctx) {
  using markdown::LayoutKind;
  ExportConstruct c;
  const LayoutKind layout = block.layout_kind(first_of_list);
  switch (layout) {
    case LayoutKind::Bullet:
    case LayoutKind::Ordered:
    case LayoutKind::Task:
    case LayoutKind::Paragraph:
      // Embeds are tried before the layout's own tag, so a list item that is just an image becomes
      // an Image and no longer a Bullet, Ordered or Task.
      if (auto image = markdown::parse_image_embed(block.text)) {
        image_construct(c, *image, ctx);
        return c;
      }
      if (auto audio = markdown::read_audio_embed(block.text)) {
        audio_construct(c, std::move(*audio), ctx);
        return c;
      }
      // Note embeds are expanded for paragraphs only; in a list item the text goes through
      // block_inline_nodes like any other.
      if (layout == LayoutKind::Paragraph) {
        if (auto embed = markdown::read_embed_target(block.text)) {
          transclusion_construct(c, std::move(embed->first), std::move(embed->second), ctx);
          return c;
        }
      }
      c.runs = block_inline_nodes(block, ctx);
      c.tag = layout == LayoutKind::Bullet    ? ConstructTag::Bullet
              : layout == LayoutKind::Ordered ? ConstructTag::Ordered
              : layout == LayoutKind::Task    ? ConstructTag::Task
                                              : ConstructTag::Paragraph;
      c.number = block.ordinal.value_or(1);
      c.state = block.task_state.value_or(markdown::TaskState::Todo);
      return c;
    case LayoutKind::Quote:
      c.tag = ConstructTag::Quote;
      c.runs = block_inline_nodes(block, ctx);
      c.quote_depth = block.quote_depth.value_or(1);
      return c;
    case LayoutKind::Rule: c.tag = ConstructTag::Rule; return c;
    case LayoutKind::Heading: {
      c.tag = ConstructTag::Heading;
      c.runs = block_inline_nodes(block, ctx);
      c.level = block.heading_level.value_or(1);
      const std::string base = heading_id_base(c.runs);
      // A first use creates the count at 0 and raises it to 1, which keeps the plain id. Two
      // headings "Notes" get "notes" and "notes-2", so the numbering depends on visiting order.
      const std::size_t n = ++ctx.heading_counts[base];
      c.heading_id = n == 1 ? base : base + "-" + std::to_string(n);
      return c;
    }
    case LayoutKind::Code:
      c.tag = block.lang == "mermaid" ? ConstructTag::Mermaid : ConstructTag::Code;
      c.source = block.text;
      if (c.tag == ConstructTag::Code) c.language = block.lang;
      // Taken once for each code or diagram block, as for formulas below. This changes the
      // context, so building the same block twice is not neutral.
      c.artifact = ctx.take_artifact();
      return c;
    case LayoutKind::Table: {
      const auto table = markdown::parse_table(block.text);
      // A table that does not parse leaves the switch and is exported as raw source.
      if (!table) break;
      c.tag = ConstructTag::Table;
      for (const auto a : table->alignments) c.alignments.push_back(static_cast<std::uint8_t>(a));
      bool header_taken = false;
      for (const auto& row : table->rows) {
        // Only the first header row is used. Later header rows, and rows that are neither header
        // nor body, are skipped.
        if (row.kind == markdown::TableRow::Kind::Header && !header_taken) {
          header_taken = true;
          for (const auto& cell : row.cells) c.header.push_back(collect_export_inlines(cell.runs, ctx));
        } else if (row.kind == markdown::TableRow::Kind::Body) {
          std::vector<InlineRuns> cells;
          for (const auto& cell : row.cells) cells.push_back(collect_export_inlines(cell.runs, ctx));
          c.body.push_back(std::move(cells));
        }
      }
      return c;
    }
    case LayoutKind::FrontMatter:
      c.tag = ConstructTag::FrontMatter;
      c.source = block.text;
      c.rows = front_matter_rows(block.text);
      return c;
    case LayoutKind::Raw:
      if (auto tex = display_math_tex(block.text)) {
        c.tag = ConstructTag::Math;
        c.source = std::move(*tex);
        c.artifact = ctx.take_artifact();
        return c;
      }
      break;
  }
  // Reached by an unreadable table, raw text that is not a formula, and layouts with no case
  // above. The whole block text is kept as the source, so the content is not lost.
  c = ExportConstruct{};
  c.tag = ConstructTag::Raw;
  c.source = block.text;
  return c;
}

// Needs tags and numbers already set. Each run of adjacent ordered items gets one common width,
// that of its largest number: 8, 9, 10 all get 2. Any other construct between them, even an image
// that was an ordered item, ends the run.
void assign_ordinal_widths(std::vector<ExportBlock>& siblings) {
  std::size_t i = 0;
  while (i < siblings.size()) {
    if (siblings[i].construct.tag != ConstructTag::Ordered) {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::uint64_t largest = 0;
    while (end < siblings.size() && siblings[end].construct.tag == ConstructTag::Ordered) {
      // Takes the maximum instead of the last number, because the numbers need not rise.
      largest = std::max(largest, siblings[end].construct.number);
      ++end;
    }
    // Advances the outer index as well, so the search goes on behind this run.
    for (; i < end; ++i) siblings[i].construct.width = digits(largest);
  }
}

std::vector<std::string> block_keys(const std::vector<markdown::Block>& blocks) {
  std::map<std::pair<std::uint64_t, std::string_view>, std::size_t> seen;
  std::vector<std::string> keys;
  keys.reserve(blocks.size());
  for (const auto& block : blocks) {
    // The post-increment returns the count before this block, so a first occurrence gets 0.
    const std::size_t earlier = seen[{block.depth, block.text}]++;
    keys.push_back(std::to_string(block.depth) + "\x1F" + std::to_string(earlier) + "\x1F" + block.text);
  }
  return keys;
}

std::set<std::size_t> collapsed_block_indices(const std::vector<markdown::Block>& blocks,
                                              const std::vector<std::string>& collapsed_keys) {
  // Holds views into collapsed_keys, which outlives the set. Repeated keys merge, and keys that
  // match no block have no effect.
  const std::set<std::string_view> wanted(collapsed_keys.begin(), collapsed_keys.end());
  std::set<std::size_t> out;
  const auto keys = block_keys(blocks);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (wanted.contains(keys[i])) out.insert(i);
  }
  return out;
}

}  // namespace tovel::exports
