#pragma once
// The replicated text of one block: every character is an element with a permanent id that
// hangs on an anchor element (or the start of the text) on a side; the in-order walk of that
// tree is the text. Deletes only tombstone, so later inserts can still anchor on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "components/sync_engine/error.hpp"
#include "components/sync_engine/ids.hpp"

namespace tovel::sync_engine {

struct ElemIdHash {
    std::size_t operator()(const ElemId& id) const noexcept {
        std::uint64_t x = id.actor.value * 0x9E3779B97F4A7C15ull ^ (id.counter + 0x632BE59BD9B4E019ull);
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return static_cast<std::size_t>(x);
    }
};

struct TextNode {
    std::vector<ElemId> left;   // anchored on this element's left side, ascending
    std::vector<ElemId> right;  // anchored on this element's right side, ascending
    char32_t ch = 0;
    bool deleted = false;
};

// Snapshot form of one element.
struct TextRecord {
    ElemId id;
    std::optional<ElemId> parent;  // absent = start of the text
    Side side = Side::Right;
    char32_t ch = 0;
    bool deleted = false;

    friend bool operator==(const TextRecord&, const TextRecord&) = default;
};

struct Anchor {
    std::optional<ElemId> parent;
    Side side = Side::Right;

    friend bool operator==(const Anchor&, const Anchor&) = default;
};

struct VisibleChar {
    ElemId id;
    char32_t ch = 0;

    friend bool operator==(const VisibleChar&, const VisibleChar&) = default;
};

class Text {
public:
    // Live elements in document order.
    std::vector<VisibleChar> visible() const;
    // The live text as UTF-8.
    std::string visible_string() const;
    // Where a new element must hang to land immediately after `prev` (at the start when absent).
    Anchor insertion_anchor(const std::optional<ElemId>& prev) const;
    // Every element, parent before child, in the canonical snapshot order.
    std::vector<TextRecord> records() const;

    bool contains(const ElemId& id) const { return nodes_.contains(id); }
    const TextNode* node(const ElemId& id) const;
    const std::vector<ElemId>& roots() const { return roots_; }
    std::size_t size() const { return nodes_.size(); }

    friend EngineResult<void> integrate_text_insert(Text& text, const ElemId& id,
                                                    const std::optional<ElemId>& parent, Side side,
                                                    char32_t ch);
    friend EngineResult<void> integrate_text_delete(Text& text, const ElemId& id);

private:
    std::vector<ElemId> roots_;
    std::unordered_map<ElemId, TextNode, ElemIdHash> nodes_;
};

// Adds one element. The text is unchanged when this fails.
EngineResult<void> integrate_text_insert(Text& text, const ElemId& id,
                                         const std::optional<ElemId>& parent, Side side, char32_t ch);
// Tombstones one element; deleting a deleted element changes nothing.
EngineResult<void> integrate_text_delete(Text& text, const ElemId& id);

// Strict UTF-8 decoding (no overlong forms, surrogates or values above U+10FFFF).
std::optional<std::u32string> decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t ch);

}  // namespace tovel::sync_engine
