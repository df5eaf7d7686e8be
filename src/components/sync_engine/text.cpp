#include "components/sync_engine/text.hpp"

#include <algorithm>

namespace tovel::sync_engine {

namespace {

void insert_sorted(std::vector<ElemId>& list, const ElemId& id) {
    list.insert(std::lower_bound(list.begin(), list.end(), id), id);
}

}  // namespace

const TextNode* Text::node(const ElemId& id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

EngineResult<void> integrate_text_insert(Text& text, const ElemId& id,
                                         const std::optional<ElemId>& parent, Side side, char32_t ch) {
    if (!parent && side == Side::Left) {
        return engine_error("a document-start insert must anchor Side::Right (malformed op)");
    }
    if (text.nodes_.contains(id)) {
        return engine_error("duplicate element id " + to_string(id) +
                            " in a block's sequence (malformed op stream)");
    }
    std::vector<ElemId>* list = &text.roots_;
    if (parent) {
        auto it = text.nodes_.find(*parent);
        if (it == text.nodes_.end()) {
            return engine_error("a text insert integrates only once its parent is present");
        }
        list = side == Side::Left ? &it->second.left : &it->second.right;
    }
    insert_sorted(*list, id);
    text.nodes_.emplace(id, TextNode{{}, {}, ch, false});
    return {};
}

EngineResult<void> integrate_text_delete(Text& text, const ElemId& id) {
    auto it = text.nodes_.find(id);
    if (it == text.nodes_.end()) {
        return engine_error("a text delete integrates only once its element is present");
    }
    it->second.deleted = true;
    return {};
}

std::vector<VisibleChar> Text::visible() const {
    // Explicit stack: a run typed by one device is a chain of right children as deep as the
    // text is long. An item is either a list to walk or an element to emit.
    struct Item {
        const std::vector<ElemId>* list;
        const ElemId* emit;
    };
    std::vector<VisibleChar> out;
    out.reserve(nodes_.size());
    std::vector<Item> stack;
    stack.push_back({&roots_, nullptr});
    while (!stack.empty()) {
        Item item = stack.back();
        stack.pop_back();
        if (item.emit) {
            const TextNode& n = nodes_.at(*item.emit);
            out.push_back({*item.emit, n.ch});
            continue;
        }
        for (auto it = item.list->rbegin(); it != item.list->rend(); ++it) {
            const TextNode& n = nodes_.at(*it);
            if (!n.right.empty()) {
                stack.push_back({&n.right, nullptr});
            }
            if (!n.deleted) {
                stack.push_back({nullptr, &*it});
            }
            if (!n.left.empty()) {
                stack.push_back({&n.left, nullptr});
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

Anchor Text::insertion_anchor(const std::optional<ElemId>& prev) const {
    const std::vector<ElemId>* list = &roots_;
    if (prev) {
        auto it = nodes_.find(*prev);
        // An unknown element has no right children: hanging on it is the only answer.
        if (it == nodes_.end()) {
            return {prev, Side::Right};
        }
        list = &it->second.right;
    }
    if (list->empty()) {
        return {prev, Side::Right};
    }
    ElemId current = list->front();
    for (;;) {
        const TextNode& n = nodes_.at(current);
        if (n.left.empty()) {
            break;
        }
        current = n.left.front();
    }
    return {current, Side::Left};
}

std::vector<TextRecord> Text::records() const {
    std::vector<TextRecord> out;
    out.reserve(nodes_.size());
    struct Item {
        ElemId id;
        std::optional<ElemId> parent;
        Side side;
    };
    std::vector<Item> stack;
    for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) {
        stack.push_back({*it, std::nullopt, Side::Right});
    }
    while (!stack.empty()) {
        Item item = stack.back();
        stack.pop_back();
        const TextNode& n = nodes_.at(item.id);
        out.push_back({item.id, item.parent, item.side, n.ch, n.deleted});
        for (auto it = n.right.rbegin(); it != n.right.rend(); ++it) {
            stack.push_back({*it, item.id, Side::Right});
        }
        for (auto it = n.left.rbegin(); it != n.left.rend(); ++it) {
            stack.push_back({*it, item.id, Side::Left});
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
