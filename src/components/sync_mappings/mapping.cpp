/*
 * Converts parsed Markdown blocks into labelled pieces and back, and joins those pieces into page
 * text. The kind and its attribute travel as a string label, written by block_label and read by
 * block_from_label, so a change to one needs the matching change in the other. Rendering and
 * base_text join blocks with nothing between them, so line endings and blank lines must already be
 * in each block's own strings. The remaining helpers find parents from depths and keep text
 * well-formed UTF-8. No state is kept between calls.
 */
#include "components/sync_mappings/mapping.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "components/markdown/render.hpp"
#include "components/sync_engine/text.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::sync_mappings {

namespace md = tovel::markdown;

namespace {

// A decimal number with an optional leading '+', at most `max`.
std::optional<std::uint64_t> read_number(std::string_view arg, std::uint64_t max) {
    // One '+' is dropped, so a lone "+" ends up empty and is refused, and "++3" fails at the digit
    // test. Leading zeros pass: "007" reads as 7.
    if (arg.starts_with('+')) arg.remove_prefix(1);
    if (arg.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : arg) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows or exceeds max. With max 255 and
        // value 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is
        // refused. max must be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

md::Block raw_block() {
    md::Block b;
    b.kind = md::BlockKind::Raw;
    return b;
}

}  // namespace

std::string block_label(const md::Block& block) {
    switch (block.kind) {
        case md::BlockKind::Bullet: return "bullet";
        case md::BlockKind::Ordered: return "ordered:" + std::to_string(block.ordinal.value_or(1));
        case md::BlockKind::Task:
            return "task:" + std::string(block.task_state.value_or(md::TaskState::Todo).token());
        case md::BlockKind::Quote: return "quote:" + std::to_string(block.quote_depth.value_or(1));
        case md::BlockKind::Rule: return "rule";
        case md::BlockKind::Heading: return "heading:" + std::to_string(block.heading_level.value_or(1));
        case md::BlockKind::Paragraph: return "paragraph";
        // The colon stays even without a language, because block_from_label reads a bare "code" as
        // raw.
        case md::BlockKind::Code: return "code:" + block.lang.value_or(std::string{});
        case md::BlockKind::Raw: return "raw";
    }
    return "raw";
}

// The argument is not checked: "heading:x" gives "heading" here, though block_from_label turns
// that label into a raw block.
std::string_view label_kind_name(std::string_view label) {
    const std::size_t colon = label.find(':');
    return colon == std::string_view::npos ? label : label.substr(0, colon);
}

md::Block block_from_label(std::string_view label) {
    const std::size_t colon = label.find(':');
    const std::string_view name = label.substr(0, colon);
    // Keeps a missing argument ("code") apart from an empty one ("code:"). Only the first ':'
    // splits, so a language may itself contain colons.
    const std::optional<std::string_view> arg =
        colon == std::string_view::npos ? std::nullopt : std::optional(label.substr(colon + 1));
    md::Block b;
    if (name == "raw") {
        b.kind = md::BlockKind::Raw;
    } else if (name == "rule") {
        b.kind = md::BlockKind::Rule;
    } else if (name == "bullet") {
        b.kind = md::BlockKind::Bullet;
    } else if (name == "paragraph") {
        b.kind = md::BlockKind::Paragraph;
    } else if (name == "task") {
        const auto state = arg ? md::TaskState::from_token(*arg) : std::nullopt;
        if (!state) return raw_block();
        b.kind = md::BlockKind::Task;
        b.task_state = *state;
    } else if (name == "code") {
        if (!arg) return raw_block();
        b.kind = md::BlockKind::Code;
        // An unset and an empty language share the label "code:", and both come back unset.
        if (!arg->empty()) b.lang = std::string(*arg);
    } else if (name == "quote" || name == "heading") {
        // The limit of 255 keeps the casts to uint8_t below lossless; "quote:256" becomes raw
        // instead of wrapping to 0.
        const auto n = arg ? read_number(*arg, 255) : std::nullopt;
        if (!n) return raw_block();
        if (name == "quote") {
            b.kind = md::BlockKind::Quote;
            b.quote_depth = static_cast<std::uint8_t>(*n);
        } else {
            b.kind = md::BlockKind::Heading;
            b.heading_level = static_cast<std::uint8_t>(*n);
        }
    } else if (name == "ordered") {
        const auto n = arg ? read_number(*arg, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
        if (!n) return raw_block();
        b.kind = md::BlockKind::Ordered;
        b.ordinal = *n;
    } else {
        return raw_block();
    }
    return b;
}

BlockParts block_parts(const md::ParsedBlock& pb) {
    const md::Block& b = pb.block;
    // The size is in bytes, and exactly kMaxLabelLanguage still fits. Beyond it the whole rendered
    // block, fences included, becomes the text. The lead must stay empty, since
    // append_mapped_block writes raw text unchanged only then.
    if (b.kind == md::BlockKind::Code && b.lang && b.lang->size() > kMaxLabelLanguage) {
        return BlockParts{"raw", md::render_block(pb), {}, {}};
    }
    return BlockParts{block_label(b), b.text.str(), pb.prefix.str(), pb.suffix.str()};
}

md::ParsedBlock block_from_mapped(const MappedBlock& m) {
    md::ParsedBlock pb;
    pb.block = block_from_label(m.label);
    pb.block.text = m.text;
    pb.block.depth = m.depth;
    pb.prefix = m.lead;
    pb.suffix = m.trail;
    return pb;
}

namespace {

// Only code, and raw text under a lead, re-indent their text; every other block renders as its
// lead, text and trail, written here without building the parsed block first.
void append_mapped_block(std::string& out, const MappedBlock& block) {
    // The kind is read through block_from_label, so an unreadable label follows the raw rule here
    // too.
    const md::BlockKind kind = block_from_label(block.label).kind;
    if (kind == md::BlockKind::Code || (kind == md::BlockKind::Raw && !block.lead.empty())) {
        out += md::render_block(block_from_mapped(block));
        return;
    }
    out += block.lead;
    out += block.text;
    out += block.trail;
}

// Only a reservation hint: blocks that go through render_block may come out at another size.
std::size_t plain_size(const MappedBlock& block) { return block.lead.size() + block.text.size() + block.trail.size(); }

}  // namespace

std::string render_mapped_block(const MappedBlock& block) {
    std::string out;
    out.reserve(plain_size(block));
    append_mapped_block(out, block);
    return out;
}

std::string render_projected_blocks(const std::vector<MappedBlock>& blocks) {
    std::size_t size = 0;
    for (const MappedBlock& b : blocks) size += plain_size(b);
    std::string out;
    out.reserve(size);
    for (const MappedBlock& b : blocks) append_mapped_block(out, b);
    return out;
}

std::string base_text(const std::vector<BaseBlock>& blocks) {
    std::size_t size = 0;
    for (const BaseBlock& b : blocks) size += b.rendered.size();
    std::string out;
    out.reserve(size);
    // Uses the stored rendering as it stands; label and text are not rendered again.
    for (const BaseBlock& b : blocks) out += b.rendered;
    return out;
}

std::vector<std::optional<std::size_t>> parents_from_depths(const std::vector<std::uint64_t>& depths) {
    std::vector<std::optional<std::size_t>> out;
    out.reserve(depths.size());
    // Holds the chain of possible parents, with depths strictly increasing towards the top.
    // Entries of equal depth are popped too, so siblings never nest. Depths 0, 2, 1, 1 give none,
    // 0, 0, 0: the first 1 pops the 2, the second 1 pops the first.
    std::vector<std::pair<std::size_t, std::uint64_t>> stack;
    for (std::size_t i = 0; i < depths.size(); ++i) {
        while (!stack.empty() && stack.back().second >= depths[i]) stack.pop_back();
        out.push_back(stack.empty() ? std::nullopt : std::optional(stack.back().first));
        stack.emplace_back(i, depths[i]);
    }
    return out;
}

std::u32string to_chars(std::string_view text) {
    // A byte gives at most one character, so the text's length is room enough; written through
    // the buffer, as pushing each character costs more than decoding it.
    std::u32string out;
    out.resize_and_overwrite(text.size(), [text](char32_t* at, std::size_t) {
        std::size_t n = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            // Most of a note is ASCII, which is its own scalar value: no call per character.
            if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
                at[n++] = b;
                ++pos;
                continue;
            }
            const unicode::Decoded d = unicode::decode_utf8(text, pos);
            at[n++] = d.cp;
            // A decode of length 0 still moves one byte on; otherwise the loop would never end and
            // would write past the buffer.
            pos += d.len == 0 ? 1 : d.len;
        }
        // The returned count becomes the string's length, cutting off the unused room.
        return n;
    });
    return out;
}

std::string from_chars(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) unicode::append_utf8(out, c);
    return out;
}

std::string well_formed_text(std::string_view text) {
    // Plain ASCII is well formed as it stands; only other text needs the full decode.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || sync_engine::decode_utf8(text)) return std::string(text);
    // U+FFFD takes three bytes in UTF-8, so the result can be longer than the input and byte
    // offsets into the input no longer apply.
    return from_chars(to_chars(text));
}

bool is_blank_text(std::string_view text) { return unicode::trim_white_space(text).empty(); }

}  // namespace tovel::sync_mappings
