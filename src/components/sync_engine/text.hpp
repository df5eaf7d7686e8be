#pragma once
// The replicated text of one block: every character is an element with a permanent id that
// hangs on an anchor element (or the start of the text) on a side; the in-order walk of that
// tree is the text. Deletes only tombstone, so later inserts can still anchor on them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

    bool contains(const ElemId& id) const { return find(id) != kNone; }
    std::size_t size() const { return flat_ ? run_ : nodes_.size(); }
    // Room for `count` elements in all, so that loading a known number of them grows nothing.
    void reserve(std::size_t count);
    // Fills an empty text with `chars` as one run: element k is (actor, k) and hangs right of
    // element k - 1, the first at the start. Refused, text unchanged, when the text holds any.
    EngineResult<void> fill_run(ActorId actor, std::u32string_view chars);

    friend EngineResult<void> integrate_text_insert(Text& text, const ElemId& id,
                                                    const std::optional<ElemId>& parent, Side side,
                                                    char32_t ch);
    friend EngineResult<void> integrate_text_delete(Text& text, const ElemId& id);

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // Elements live in one array in arrival order and name each other by index; every anchor
    // side holds a singly linked list of the elements hanging there, in descending id order, so
    // the ascending lists of a snapshot load as prepends and a text costs no allocation per
    // element. A text filled as one run keeps that run out of the index: element k of the run
    // sits at position k, so its position follows from its id and the id from its position.
    // Ids are kept beside the nodes only for elements past the run, which keeps a seeded text
    // at half the bytes per character.
    struct Node {
        std::uint32_t left = kNone;   // head of the left-side list
        std::uint32_t right = kNone;  // head of the right-side list
        std::uint32_t next = kNone;   // the next smaller sibling on the same anchor side
        char32_t ch = 0;
        bool deleted = false;
    };

    ElemId id_at(std::uint32_t at) const {
        return at < run_ ? ElemId{run_actor_, at} : ids_[at - run_];
    }
    std::uint32_t find(const ElemId& id) const;
    // Turns a flat run into nodes, before the first change that needs them.
    void unflatten();
    void index_insert(std::uint32_t at);
    void rehash(std::size_t slot_count);
    // The smallest element of a list, which is its tail.
    std::uint32_t smallest(std::uint32_t head) const;

    std::uint32_t roots_ = kNone;
    std::vector<Node> nodes_;
    std::vector<ElemId> ids_;  // of nodes_[run_], nodes_[run_ + 1], ...
    // Most seeded texts are never edited: until one is, its run is kept as its characters alone
    // (`flat_`, with `nodes_` empty), which costs four bytes a character and one allocation.
    std::u32string flat_chars_;
    bool flat_ = false;
    // The first `run_` elements are (run_actor_, 0), (run_actor_, 1), ... at positions 0, 1, ...
    // and are found without the index; elements are never reordered, so this stays true.
    ActorId run_actor_;
    std::uint32_t run_ = 0;
    // Open-addressed index from id to array position of every element past the run (kNone marks
    // a free slot); a power of two in size, at most half full. Elements are never removed, so no
    // slot is ever vacated.
    std::vector<std::uint32_t> slots_;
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
