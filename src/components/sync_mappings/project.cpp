/*
 * Turns the engine's block tree into page text and the mapping that belongs to it. Walker goes
 * through the tree depth first and decides for each block whether its heritage layout can stay or
 * has to be written again. project_with renders the resulting records, lets repair_layout shift
 * indentation towards the intended tree, and builds the base, the text and the floors from the
 * outcome. The memo functions wrap that path: an unchanged engine gets the stored projection back,
 * and edits reported through note_local_ops let the next walk reuse the texts they did not touch.
 */
#include "components/sync_mappings/project.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"

namespace tovel::sync_mappings {

namespace se = sync_engine;
namespace md = tovel::markdown;

namespace {

// How a heritage block gets its indentation, given what happened to its parent. Heritage keeps the
// block's own whitespace, AtLeastParent takes the wider of the depth's indentation and the
// parent's content column, and Canonical takes the depth's indentation alone. A block written
// without heritage layout hands Canonical to its children, and from there it passes down the whole
// subtree.
enum class Mode { Heritage, AtLeastParent, Canonical };

// Things of a page's blocks by block id, in one sorted array: a page holds few blocks, and a hash
// node for each cost more than the search. For a repeated id the first one counts.
template <class T>
using ById = std::vector<std::pair<std::uint64_t, const T*>>;

template <class T>
void sort_by_id(ById<T>& table) {
    // The sort has to be stable: lower_bound lands on the first entry of a run of equal ids, and
    // that must be the one that was added first.
    std::stable_sort(table.begin(), table.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
}

template <class T>
const T* find_by_id(const ById<T>& table, std::uint64_t id) {
    // A binary search, so the table must have gone through sort_by_id after its last insertion. An
    // id that is not there gives null.
    auto it = std::lower_bound(table.begin(), table.end(), id,
                               [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    return it != table.end() && it->first == id ? it->second : nullptr;
}

struct Entry {
    MappedBlock record;
    // True lets repair_layout move this block's indentation. It stays false for a heritage block
    // that keeps its own layout, so relayout is not asked to touch that one.
    bool relayout = false;
};

bool is_list(md::BlockKind kind) {
    return kind == md::BlockKind::Bullet || kind == md::BlockKind::Ordered || kind == md::BlockKind::Task;
}

std::string indentation_for_depth(const PageStyle& style, std::uint64_t depth) {
    std::string out;
    md::push_indentation(out, style.indent.use_spaces, style.indent.indent_width, depth);
    return out;
}

// Where the parse puts a block: (depth, kind, parent), the parent being none, an entry index,
// or "not at a block start".
struct Placement {
    std::uint64_t depth = 0;
    md::BlockKind kind = md::BlockKind::Raw;
    enum class ParentKind { None, Entry, Elsewhere } parent_kind = ParentKind::None;
    // Set for ParentKind::Entry and left at 0 otherwise, because the defaulted comparison looks at
    // it for the other kinds too.
    std::size_t parent = 0;

    friend bool operator==(const Placement&, const Placement&) = default;
};

using Structure = std::vector<std::optional<Placement>>;

// Renders the entries into one text, parses it, and ties the parsed blocks back to the entries by
// start offset: entries rendering to "- a\n" and "  - b\n" start at 0 and 4. The result has one
// slot per entry, in the same order.
Structure parsed_structure(const std::vector<md::ParsedBlock>& blocks) {
    std::string text;
    std::vector<std::size_t> starts;
    starts.reserve(blocks.size());
    std::map<std::size_t, std::size_t> entry_at;  // start offset -> last entry starting there
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        starts.push_back(text.size());
        entry_at.insert_or_assign(text.size(), i);
        text += md::render_block(blocks[i]);
    }
    const md::Document doc = md::parse_document(text);
    std::vector<std::uint64_t> depths;
    depths.reserve(doc.blocks.size());
    for (const auto& pb : doc.blocks) depths.push_back(pb.block.depth);
    const auto parents = parents_from_depths(depths);
    std::map<std::size_t, std::size_t> parsed_at;  // start offset -> parsed block
    for (std::size_t k = 0; k < doc.blocks.size(); ++k) {
        if (doc.blocks[k].span) parsed_at.try_emplace(doc.blocks[k].span->first, k);
    }
    Structure out(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto it = parsed_at.find(starts[i]);
        // No parsed block starts at this entry, for instance because the parse took its text into
        // the block before. The slot stays empty, and matches() counts that as a miss.
        if (it == parsed_at.end()) continue;
        const md::ParsedBlock& pb = doc.blocks[it->second];
        Placement p{pb.block.depth, pb.block.kind, Placement::ParentKind::None, 0};
        if (const auto parent = parents[it->second]) {
            const auto& span = doc.blocks[*parent].span;
            auto at = span ? entry_at.find(span->first) : entry_at.end();
            if (at == entry_at.end()) {
                // The parent begins inside some entry or has no span. Targets are built with None
                // or Entry, so this kind cannot match one.
                p.parent_kind = Placement::ParentKind::Elsewhere;
            } else {
                p.parent_kind = Placement::ParentKind::Entry;
                p.parent = at->second;
            }
        }
        out[i] = p;
    }
    return out;
}

bool matches(const Structure& s, const std::vector<Placement>& target, std::size_t i) {
    return s[i].has_value() && *s[i] == target[i];
}

// Works in one direction: an entry that was misplaced before may stay misplaced, but one that was
// right must not be lost.
bool keeps_matches(const Structure& before, const Structure& after, const std::vector<Placement>& target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (matches(before, target, i) && !matches(after, target, i)) return false;
    }
    return true;
}

std::vector<md::ParsedBlock> relayout(const std::vector<md::ParsedBlock>& blocks, const std::vector<bool>& flags,
                                      const PageStyle& style) {
    return md::normalize_projected_indent(blocks, flags, blocks.size(), style.indent);
}

// Each round asks relayout for a new layout of the flagged blocks and takes it whole if every
// moved block lands on its target and no block already in place is lost. Otherwise the moved
// blocks are tried one by one, and those that pass the same test are kept for the next round. It
// ends when nothing moves, when a whole layout is accepted or when a round accepts nothing, so b
// then holds the moves accepted so far, whether or not every target is met.
void repair_layout(std::vector<md::ParsedBlock>& b, const std::vector<bool>& flags,
                   const std::vector<Placement>& target, const PageStyle& style) {
    // The layout as it parses now; taken only once a relayout moves something, since most pages
    // need none and parsing the whole page is the costly step here.
    std::optional<Structure> sb;
    // Each round only ever moves leads to the right; the cap is a guard against a layout that
    // never settles.
    for (std::size_t round = 0; round <= b.size() + 1; ++round) {
        const std::vector<md::ParsedBlock> c = relayout(b, flags, style);
        std::vector<std::size_t> d;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (c[i].prefix != b[i].prefix) d.push_back(i);
        }
        if (d.empty()) return;
        if (!sb) sb = parsed_structure(b);
        const Structure sc = parsed_structure(c);
        const bool all_match = std::all_of(d.begin(), d.end(), [&](std::size_t i) { return matches(sc, target, i); });
        if (all_match && keeps_matches(*sb, sc, target)) {
            b = c;
            return;
        }
        bool replaced = false;
        for (std::size_t i : d) {
            std::vector<bool> only(b.size(), false);
            only[i] = true;
            // Starts from b as it stands now, including the blocks accepted earlier in this loop,
            // so each trial is judged together with them.
            const std::vector<md::ParsedBlock> ci = relayout(b, only, style);
            // A block may have moved in c just because others moved with it; on its own it has
            // nothing to try.
            if (ci[i].prefix == b[i].prefix) continue;
            Structure si = parsed_structure(ci);
            if (matches(si, target, i) && keeps_matches(*sb, si, target)) {
                b[i] = ci[i];
                // The trial's structure becomes the new reference without another parse. That
                // holds as long as ci differs from b at i alone, which is why a single flag is
                // set.
                sb = std::move(si);
                replaced = true;
            }
        }
        // b is unchanged, so another round would propose and refuse the same moves.
        if (!replaced) return;
    }
}

// Flattens the tree into entries in page order, parents before their children. It keeps references
// and pointers into the engine, the heritage, the style and the known texts, so all of them must
// outlive it. walk() moves the entries out, which makes a Walker good for one walk.
class Walker {
public:
    // `known`: block texts already read from this engine state; the rest are read from it.
    Walker(const se::Engine& engine, const std::vector<MappedBlock>& heritage, const PageStyle& style,
           const ById<std::string>* known)
        : engine_(engine), style_(style), known_(known) {
        heritage_.reserve(heritage.size());
        for (const MappedBlock& m : heritage) heritage_.emplace_back(m.id.value, &m);
        sort_by_id(heritage_);
        for (const se::MoveRecord& r : engine.move_log()) {
            // A move by any actor but the baseline, unless suppressed, means the block no longer
            // sits where the seed put it. Its heritage whitespace says nothing about the new
            // place, so the walk writes it fresh.
            if (r.id.actor != se::ActorId::BASELINE && !r.suppressed) placed_by_device_.insert(r.block.value);
        }
    }

    std::vector<Entry> walk() {
        walk_children(se::Parent::Root, std::nullopt, Mode::Heritage, 0, 0);
        return std::move(entries_);
    }

private:
    // column and parent_depth describe the parent as it was just written, not as the heritage had
    // it: its content column and its record's depth. At the root there is no parent_id, and depth
    // starts at 0.
    void walk_children(const se::Parent& parent, std::optional<BlockId> parent_id, Mode mode, std::size_t column,
                       std::uint64_t parent_depth) {
        for (BlockId child : engine_.sorted_children(parent)) {
            const std::uint64_t d = parent_id ? parent_depth + 1 : 0;
            auto type = engine_.types().find(child);
            // A child without a type entry is left out together with everything below it, since
            // the recursion is skipped too.
            if (type == engine_.types().end()) continue;
            const std::string& label = type->second.label;
            const std::string text = text_of(child);
            const MappedBlock* h = nullptr;
            if (const MappedBlock* at_heritage = find_by_id(heritage_, child.value);
                at_heritage != nullptr && !placed_by_device_.contains(child.value)) {
                h = at_heritage;
            }
            Entry entry;
            Mode child_mode = Mode::Canonical;
            if (!h) {
                entry.record = fresh_mapped_block(label, text, d, style_);
                entry.relayout = true;
            } else {
                // A type written by someone other than the baseline makes the old marker and
                // closing lines stale. The block is rendered from its new label, but below it can
                // still take its indentation from the heritage.
                const bool rewritten = type->second.writer.actor != se::ActorId::BASELINE;
                MappedBlock rec;
                if (rewritten) {
                    rec = fresh_mapped_block(label, text, d, style_);
                } else {
                    rec = *h;
                    rec.text = text;
                }
                if (mode == Mode::Canonical) {
                    rec = reindent_mapped_block(std::move(rec), indentation_for_depth(style_, d));
                    rec.depth = d;
                    entry.relayout = true;
                } else {
                    std::string indentation;
                    if (mode == Mode::AtLeastParent) {
                        // If the depth's indentation measures 4 columns and the parent's content
                        // starts at column 5, the child goes to column 5. With less it could fall
                        // out of a parent whose marker grew.
                        const std::size_t w = md::indent_columns(indentation_for_depth(style_, d));
                        indentation = md::indent_for_column(style_.indent, std::max(w, column));
                    } else {
                        // For a block that was not rewritten this is the whitespace its lead
                        // already has, so the reindent below returns it unchanged. For a rewritten
                        // one it puts the original whitespace in front of the new marker.
                        indentation = std::string(md::leading_indentation(h->lead));
                    }
                    rec = reindent_mapped_block(std::move(rec), indentation);
                    entry.relayout = rewritten;
                    const std::string_view marker = std::string_view(rec.lead).substr(md::leading_indentation(rec.lead).size());
                    const std::string_view h_marker = std::string_view(h->lead).substr(md::leading_indentation(h->lead).size());
                    // Children can keep their whitespace while the marker and the content column
                    // stay the same. Retyping "- " to "1. " changes the marker, so the children
                    // are then placed against the new column.
                    child_mode = (marker != h_marker || content_column(rec) != content_column(*h)) ? Mode::AtLeastParent
                                                                                                    : Mode::Heritage;
                }
                entry.record = std::move(rec);
            }
            entry.record.id = child;
            entry.record.parent = parent_id;
            // Depth and column are read here because the next step moves the entry away. Pushing
            // before the recursion is what puts a parent ahead of its children.
            const std::uint64_t depth = entry.record.depth;
            const std::size_t col = content_column(entry.record);
            entries_.push_back(std::move(entry));
            walk_children(se::Parent::Block(child), child, child_mode, col, depth);
        }
    }

    std::string text_of(BlockId block) const {
        if (known_ != nullptr) {
            if (const std::string* text = find_by_id(*known_, block.value)) return *text;
        }
        return engine_.visible_text(block);
    }

    const se::Engine& engine_;
    const PageStyle& style_;
    const ById<std::string>* known_;
    // Points into the caller's heritage vector, which must not change while the walk runs.
    ById<MappedBlock> heritage_;
    std::unordered_set<std::uint64_t> placed_by_device_;
    std::vector<Entry> entries_;
};

}  // namespace

PageStyle heritage_style(const std::vector<MappedBlock>& heritage) {
    // The style is whatever the parser detects in the rendered heritage, so it follows the page as
    // seeded and not later edits.
    const md::Document doc = md::parse_document(render_projected_blocks(heritage));
    return PageStyle{md::IndentStyle{doc.use_spaces != 0, doc.indent_width}, doc.crlf};
}

MappedBlock fresh_mapped_block(const std::string& label, const std::string& text, std::uint64_t depth,
                               const PageStyle& style) {
    md::Block b = block_from_label(label);
    b.text = text;
    b.depth = depth;
    const md::LayoutKind layout = b.layout_kind(false);
    MappedBlock m;
    m.label = label;
    m.text = text;
    // Text with a line break goes between markers just for code and table layouts. For other
    // layouts lead, trail and depth keep their defaults, and the text is written bare.
    const bool one_line = text.find_first_of("\r\n") == std::string::npos;
    if (one_line || layout == md::LayoutKind::Code || layout == md::LayoutKind::Table) {
        md::Marker marker =
            md::render_block_marker(b, style.indent.use_spaces, style.indent.indent_width, style.crlf);
        m.lead = std::move(marker.prefix);
        m.trail = std::move(marker.suffix);
        // The closing marker needs a line of its own. Code text "x" on a CRLF page gets a trail
        // that begins with "\r\n", while "x\n" and empty text get nothing added.
        if (layout == md::LayoutKind::Code && !text.empty() && text.back() != '\n') {
            m.trail.insert(0, style.newline());
        }
        m.depth = depth;
    }
    return m;
}

// Swaps the whitespace in the lead and at the start of the trail's lines; the block's text is not
// touched. A record without a lead comes back as it is. Going from two to four spaces, a trail of
// "\n  ~~~\n" becomes "\n    ~~~\n": the first piece is blank and stays, the second moves.
MappedBlock reindent_mapped_block(MappedBlock rec, std::string_view indentation) {
    if (rec.lead.empty()) return rec;
    const std::string old(md::leading_indentation(rec.lead));
    if (old == indentation) return rec;
    // Tells whether the trail's first piece can be a line start. After a lead such as "- " the
    // trail continues the text's line, and whitespace put there would end up inside the content.
    const bool lead_ends_line = rec.lead.ends_with('\n');
    rec.lead = std::string(indentation) + rec.lead.substr(old.size());
    std::string trail;
    trail.reserve(rec.trail.size() + indentation.size());
    std::size_t pos = 0;
    bool at_line_start = lead_ends_line;
    while (pos <= rec.trail.size()) {
        const std::size_t nl = rec.trail.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? rec.trail.size() : nl + 1;
        std::string_view line = std::string_view(rec.trail).substr(pos, end - pos);
        // Only lines with content move: a blank line or the empty end after the last line
        // feed stays as it is.
        const bool has_content = !line.empty() && line != "\n" && line != "\r\n";
        // A line that lacks the old indentation is left alone. With an empty old indentation every
        // line with content qualifies and just gains the new one.
        if (at_line_start && has_content && line.starts_with(old)) {
            trail += indentation;
            line.remove_prefix(old.size());
        }
        trail += line;
        at_line_start = true;
        if (nl == std::string::npos) break;
        pos = end;
    }
    rec.trail = std::move(trail);
    return rec;
}

std::size_t content_column(const MappedBlock& block) {
    const std::string_view indent = md::leading_indentation(block.lead);
    std::size_t column = md::indent_columns(block.lead);
    const md::BlockKind kind = block_from_label(block.label).kind;
    // Lists alone add their marker's width, as their children are indented past it. For other
    // kinds the content column is the width of the leading whitespace.
    if (is_list(kind)) column += md::marker_width(kind, std::string_view(block.lead).substr(indent.size()));
    return column;
}

namespace {

se::EngineResult<Projection> project_with(const se::Engine& engine, const std::vector<MappedBlock>& heritage,
                                          const PageStyle& style,
                                          const ById<std::string>* known) {
    std::vector<Entry> entries = Walker(engine, heritage, style, known).walk();

    std::vector<md::ParsedBlock> blocks;
    blocks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        md::ParsedBlock pb = block_from_mapped(entries[i].record);
        if (i + 1 < entries.size()) {
            const std::string rendered = md::render_block(pb);
            // Every block but the last must end its line, or the next one would run on in the same
            // line. The line ending goes into the parsed block and not the record, so it shows up
            // in the base bytes.
            if (rendered.empty() || rendered.back() != '\n') pb.suffix += style.newline();
        }
        blocks.push_back(std::move(pb));
    }

    std::unordered_map<std::uint64_t, std::size_t> index_of;
    for (std::size_t i = 0; i < entries.size(); ++i) index_of.emplace(entries[i].record.id.value, i);
    std::vector<Placement> target(entries.size());
    std::vector<bool> flags(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MappedBlock& r = entries[i].record;
        Placement p{r.depth, blocks[i].block.kind, Placement::ParentKind::None, 0};
        if (r.parent) {
            p.parent_kind = Placement::ParentKind::Entry;
            // The lookup cannot miss: the walk sets a parent id just when it descends from an
            // entry it has already pushed.
            p.parent = index_of.at(r.parent->value);
        }
        target[i] = p;
        flags[i] = entries[i].relayout;
    }
    repair_layout(blocks, flags, target, style);

    Projection out;
    out.mapping.heritage = heritage;
    out.mapping.base.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        MappedBlock& r = entries[i].record;
        // Rendered after the repair, so the base holds the final bytes. Text and label are moved
        // out, and the entries must not be read for them afterwards.
        out.mapping.base.push_back(BaseBlock{r.id, md::render_block(blocks[i]), std::move(r.text), std::move(r.label),
                                             r.parent});
    }
    out.text = base_text(out.mapping.base);

    // Floors: per remote actor, the clock up to which its operations are applied without a gap.
    std::map<ActorId, se::OpId> first_waiting;
    for (const se::Op& op : engine.buffered()) {
        auto [it, fresh] = first_waiting.try_emplace(op.id.actor, op.id);
        // Keeps the smallest waiting id of each actor, whatever order the buffer has.
        if (!fresh && op.id < it->second) it->second = op.id;
    }
    for (const auto& [actor, clock] : engine.actor_clocks()) {
        if (actor == engine.actor()) continue;
        auto waiting = first_waiting.find(actor);
        if (waiting == first_waiting.end()) {
            out.mapping.floors.emplace(actor, clock);
            continue;
        }
        const std::set<se::OpId>& applied = engine.applied();
        // Steps backwards from the first waiting op to the nearest applied op of the same actor.
        // If an actor's ops sort as a, b, c, d and c is waiting, the floor is b's clock even
        // though d is applied. An actor with nothing applied before the gap gets no floor.
        for (auto it = std::make_reverse_iterator(applied.lower_bound(waiting->second)); it != applied.rend(); ++it) {
            if (it->actor == actor) {
                out.mapping.floors.emplace(actor, it->clock);
                break;
            }
        }
    }
    return out;
}

}  // namespace

se::EngineResult<Projection> project_page(const se::Engine& engine, const std::vector<MappedBlock>& heritage) {
    return project_with(engine, heritage, heritage_style(heritage), nullptr);
}


// Tries the cheapest answer first: the stored projection at the same revision, then a new walk
// with the stored style and the unedited texts, then a full projection. A different heritage rules
// out the first two.
se::EngineResult<const Projection*> project_page_in_memo(const se::Engine& engine,
                                                        const std::vector<MappedBlock>& heritage,
                                                        std::optional<ProjectionMemo>& memo) {
    ById<std::string> known;
    std::optional<PageStyle> style;
    if (memo && memo->projection.mapping.heritage == heritage) {
        if (memo->revision == engine.revision()) return &memo->projection;
        style = memo->style;
        // Own ops since: the tree is walked again, but a block's text changes only by text ops
        // on that block, so every other block the projection walked still has the text it holds.
        if (memo->edited_revision == engine.revision()) {
            for (const BaseBlock& b : memo->projection.mapping.base) {
                // These pointers lead into the memo's own projection, so the memo has to stay
                // alive until project_with has returned.
                if (!memo->edited_blocks.contains(b.id)) known.emplace_back(b.id.value, &b.text);
            }
            sort_by_id(known);
        }
    }
    if (!style) style = heritage_style(heritage);
    auto projected = project_with(engine, heritage, *style, known.empty() ? nullptr : &known);
    // Dropped only now that the borrowed texts are no longer needed. If the projection failed, the
    // memo stays empty and the next call starts from nothing.
    memo.reset();
    if (!projected) return std::unexpected(std::move(projected.error()));
    memo = ProjectionMemo{engine.revision(), std::move(*projected), engine.buffered_count(), std::nullopt, {},
                          std::move(*style)};
    return &memo->projection;
}

se::EngineResult<Projection> project_page_remembered(const se::Engine& engine, const std::vector<MappedBlock>& heritage,
                                                    std::optional<ProjectionMemo>& memo) {
    auto projected = project_page_in_memo(engine, heritage, memo);
    if (!projected) return std::unexpected(std::move(projected.error()));
    return **projected;
}

// Compares revision_before with the last revision the memo accounts for. A memo made at 7 and
// moved to 9 by one batch accepts a next batch that starts at 9; one starting at 8 drops it,
// because something in between went unrecorded.
void note_local_ops(std::optional<ProjectionMemo>& memo, std::uint64_t revision_before, const se::Engine& engine,
                    const std::vector<se::Op>& ops) {
    if (!memo) return;
    // Edits chain: a memo already past its own revision counts from the revision the last edits
    // left, with their blocks kept.
    // An own op that let waiting remote ops in changed what it did not name.
    if (memo->edited_revision.value_or(memo->revision) != revision_before ||
        engine.buffered_count() != memo->buffered) {
        memo.reset();
        return;
    }
    for (const se::Op& op : ops) {
        // Other kinds of op need no entry here: tree and labels are read from the engine again at
        // each walk, and texts are all that is reused.
        if (op.kind() == se::OpKind::TextInsert || op.kind() == se::OpKind::TextDelete) {
            memo->edited_blocks.insert(op.block());
        }
    }
    // Set even when no text changed. revision itself stays as it was, so the stored projection is
    // not returned as current and the tree is walked again.
    memo->edited_revision = engine.revision();
}

}  // namespace tovel::sync_mappings
