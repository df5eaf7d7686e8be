/*
 * Holds a block's characters as a tree whose nodes sit in one array and link to each other by
 * index, and converts between that tree, snapshot records and UTF-8. A text filled as one run
 * stays a bare string until reserve or a successful insert or delete calls unflatten; the read
 * methods answer from either form. An insert looks up its parent with find, appends a node,
 * indexes its id and splices it into a sibling list. insertion_anchor supplies the parent and side
 * that such an insert needs.
 */
#include "components/sync_engine/text.hpp"

#include <algorithm>

namespace tovel::sync_engine {

std::uint32_t Text::find(const ElemId& id) const {
    // The run's actor can also own later elements: with a run of 5, counter 3 is position 3, while
    // counter 5 goes on to the index.
    if (id.actor == run_actor_ && id.counter < run_) {
        return static_cast<std::uint32_t>(id.counter);
    }
    if (slots_.empty()) {
        return kNone;
    }
    const std::size_t mask = slots_.size() - 1;
    // Linear probing ends at the id or at a free slot, which proves the id absent. The index is at
    // most half full, so a free slot exists and the loop terminates.
    for (std::size_t s = ElemIdHash{}(id) & mask;; s = (s + 1) & mask) {
        const std::uint32_t at = slots_[s];
        if (at == kNone || ids_[at - run_] == id) {
            return at;
        }
    }
}

// Indexes every element past the run from scratch. slot_count must be a power of two, since the
// mask replaces a modulo, and ids_ must already cover each node past the run.
void Text::rehash(std::size_t slot_count) {
    slots_.assign(slot_count, kNone);
    for (std::size_t at = run_; at < nodes_.size(); ++at) {
        index_insert(static_cast<std::uint32_t>(at));
    }
}

// Takes the first free slot without comparing ids, so the caller must have ruled out a duplicate.
void Text::index_insert(std::uint32_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = ElemIdHash{}(ids_[at - run_]) & mask;
    while (slots_[s] != kNone) {
        s = (s + 1) & mask;
    }
    slots_[s] = at;
}

void Text::reserve(std::size_t count) {
    unflatten();
    nodes_.reserve(count);
    ids_.reserve(count > run_ ? count - run_ : 0);
    // Only elements past the run need slots: with a run of 100 and a count of 120, 20 are indexed
    // and want grows 16, 32, 64, the first size not below 40.
    const std::size_t indexed = count > run_ ? count - run_ : 0;
    std::size_t want = 16;
    while (want < 2 * indexed) {
        want *= 2;
    }
    if (want > slots_.size()) {
        rehash(want);
    }
}

EngineResult<void> Text::fill_run(ActorId actor, std::u32string_view chars) {
    // A flat run keeps nodes_ empty, so flat_ has to be tested as well.
    if (flat_ || !nodes_.empty()) {
        return engine_error("a run fills only an empty text");
    }
    if (chars.size() >= kNone) {
        return engine_error("a text holds fewer elements than its index can name");
    }
    // Exactly as many elements as the run, none of them indexed: element k is found at k.
    const auto count = static_cast<std::uint32_t>(chars.size());
    run_actor_ = actor;
    run_ = count;
    // An empty run leaves roots_ at kNone and flat_ false, so a flat text holds at least one
    // character and the text can still be filled later.
    if (count > 0) {
        roots_ = 0;
        flat_chars_.assign(chars);
        flat_ = true;
    }
    return {};
}

void Text::unflatten() {
    if (!flat_) {
        return;
    }
    const auto count = static_cast<std::uint32_t>(flat_chars_.size());
    nodes_.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        // Rebuilds the chain the run stands for: three characters get right links 1, 2 and kNone.
        // roots_ is already 0 from fill_run and positions do not change, so indices found before
        // this call stay valid.
        const std::uint32_t right = k + 1 < count ? k + 1 : kNone;
        nodes_.push_back(Node{kNone, right, kNone, flat_chars_[k], false});
    }
    // Swapping with a temporary releases the string's storage, which clear() need not do.
    std::u32string().swap(flat_chars_);
    flat_ = false;
}

std::uint32_t Text::smallest(std::uint32_t head) const {
    while (nodes_[head].next != kNone) {
        head = nodes_[head].next;
    }
    return head;
}

EngineResult<void> integrate_text_insert(Text& text, const ElemId& id,
                                         const std::optional<ElemId>& parent, Side side, char32_t ch) {
    if (!parent && side == Side::Left) {
        return engine_error("a document-start insert must anchor Side::Right (malformed op)");
    }
    if (text.contains(id)) {
        return engine_error("duplicate element id " + to_string(id) +
                            " in a block's sequence (malformed op stream)");
    }
    std::uint32_t anchor = Text::kNone;
    if (parent) {
        anchor = text.find(*parent);
        if (anchor == Text::kNone) {
            return engine_error("a text insert integrates only once its parent is present");
        }
    }
    // Every refusal lies above this line, which keeps a failed insert free of changes.
    // Unflattening must come before the size is read, because a flat text has no nodes and the new
    // element would get position 0.
    text.unflatten();
    const auto at = static_cast<std::uint32_t>(text.nodes_.size());
    text.nodes_.push_back(Text::Node{Text::kNone, Text::kNone, Text::kNone, ch, false});
    text.ids_.push_back(id);
    // With 16 slots the ninth indexed element doubles the table to 32. The rehash also indexes the
    // new element, whose id was just pushed, so index_insert runs only in the other branch.
    if (2 * (text.nodes_.size() - text.run_) > text.slots_.size()) {
        text.rehash(std::max<std::size_t>(16, 2 * text.slots_.size()));
    } else {
        text.index_insert(at);
    }
    // The link points into nodes_, so it is taken after the push_back, which may move the array.
    std::uint32_t* link = &text.roots_;
    if (anchor != Text::kNone) {
        Text::Node& a = text.nodes_[anchor];
        link = side == Side::Left ? &a.left : &a.right;
    }
    // Keeps the list in descending order: 7 inserted into 9, 5, 2 passes 9 and stops before 5.
    // Sibling order thus depends on ids alone, not on arrival order.
    while (*link != Text::kNone && id < text.id_at(*link)) {
        link = &text.nodes_[*link].next;
    }
    text.nodes_[at].next = *link;
    *link = at;
    return {};
}

EngineResult<void> integrate_text_delete(Text& text, const ElemId& id) {
    const std::uint32_t at = text.find(id);
    if (at == Text::kNone) {
        return engine_error("a text delete integrates only once its element is present");
    }
    text.unflatten();
    text.nodes_[at].deleted = true;
    return {};
}

std::vector<VisibleChar> Text::visible() const {
    // Explicit stack: a run typed by one device is a chain of right children as deep as the
    // text is long. An item is either a list to walk or an element to emit. Lists run from the
    // largest id down, so pushing in list order pops the smallest first.
    struct Item {
        std::uint32_t list;
        std::uint32_t emit;
    };
    std::vector<VisibleChar> out;
    if (flat_) {
        out.reserve(run_);
        for (std::uint32_t k = 0; k < run_; ++k) {
            out.push_back({id_at(k), flat_chars_[k]});
        }
        return out;
    }
    out.reserve(nodes_.size());
    std::vector<Item> stack;
    if (roots_ != kNone) {
        stack.push_back({roots_, kNone});
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.emit != kNone) {
            const Node& n = nodes_[item.emit];
            out.push_back({id_at(item.emit), n.ch});
            continue;
        }
        // Each element is pushed as right list, itself, left list, so it pops in the order left,
        // itself, right.
        for (std::uint32_t at = item.list; at != kNone; at = nodes_[at].next) {
            const Node& n = nodes_[at];
            if (n.right != kNone) {
                stack.push_back({n.right, kNone});
            }
            // A deleted element is not emitted, but its lists are still walked, so live characters
            // hanging on it stay visible.
            if (!n.deleted) {
                stack.push_back({kNone, at});
            }
            if (n.left != kNone) {
                stack.push_back({n.left, kNone});
            }
        }
    }
    return out;
}

std::string Text::visible_string() const {
    std::string out;
    for (const auto& c : visible()) {
        append_utf8(out, c.ch);
    }
    return out;
}

// With nothing on prev's right, the new element hangs there. Otherwise it goes left of the first
// element in that right subtree: between a and its right child b, the anchor is b, Side::Left.
// Deleted elements count as neighbours too.
Anchor Text::insertion_anchor(const std::optional<ElemId>& prev) const {
    if (flat_) {
        // Each element's one child is the next of the run, on its right.
        const std::uint32_t at = prev ? find(*prev) : kNone;
        const std::uint32_t head = !prev ? 0 : at == kNone ? kNone : at + 1;
        if (head >= run_) {
            return {prev, Side::Right};
        }
        return {id_at(head), Side::Left};
    }
    std::uint32_t head = roots_;
    if (prev) {
        const std::uint32_t at = find(*prev);
        // An unknown element has no right children: hanging on it is the only answer.
        if (at == kNone) {
            return {prev, Side::Right};
        }
        head = nodes_[at].right;
    }
    if (head == kNone) {
        return {prev, Side::Right};
    }
    std::uint32_t current = smallest(head);
    // The first element in document order is reached by taking the smallest left child until there
    // is none.
    while (nodes_[current].left != kNone) {
        current = smallest(nodes_[current].left);
    }
    return {id_at(current), Side::Left};
}

std::vector<TextRecord> Text::records() const {
    std::vector<TextRecord> out;
    if (flat_) {
        out.reserve(run_);
        for (std::uint32_t k = 0; k < run_; ++k) {
            std::optional<ElemId> parent;
            if (k > 0) {
                parent = id_at(k - 1);
            }
            out.push_back({id_at(k), parent, Side::Right, flat_chars_[k], false});
        }
        return out;
    }
    out.reserve(nodes_.size());
    struct Item {
        std::uint32_t at;
        std::uint32_t parent;  // kNone = the start of the text
        Side side;
    };
    std::vector<Item> stack;
    for (std::uint32_t at = roots_; at != kNone; at = nodes_[at].next) {
        stack.push_back({at, kNone, Side::Right});
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        const Node& n = nodes_[item.at];
        std::optional<ElemId> parent;
        if (item.parent != kNone) {
            parent = id_at(item.parent);
        }
        out.push_back({id_at(item.at), parent, item.side, n.ch, n.deleted});
        // Rights are pushed before lefts and each list from its largest id, so pops run backwards:
        // left child 4 and right children 7, 2 come out as 4, 2, 7, each followed by its own
        // subtree.
        for (std::uint32_t at = n.right; at != kNone; at = nodes_[at].next) {
            stack.push_back({at, item.at, Side::Right});
        }
        for (std::uint32_t at = n.left; at != kNone; at = nodes_[at].next) {
            stack.push_back({at, item.at, Side::Left});
        }
    }
    return out;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            // min is the smallest value that needs this length; the bytes C0 80 decode to 0, below
            // 0x80, and are refused as overlong.
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + len > bytes.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) {
                return std::nullopt;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Picks the shortest form that holds the value, the inverse of decode_utf8: 0x20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t ch) {
    if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
    } else if (ch < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
}

}  // namespace tovel::sync_engine
