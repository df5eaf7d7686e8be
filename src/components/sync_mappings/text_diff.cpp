/*
 * Turns two texts into edits, falling back to coarser methods when a character table is refused.
 * block_text_splices trims the common prefix and tries a table, then trims the suffix and tries
 * again, then calls diff_by_tokens, which matches tokens as anchors and diffs the gaps between
 * them. Results are appended left to right to one vector, and the offset passed down turns
 * positions inside a substring into positions in the whole old text.
 */
#include "components/sync_mappings/text_diff.hpp"

#include <map>
#include <optional>

#include "components/sync_mappings/mapping.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::sync_mappings {

namespace {

std::optional<LcsTable> char_table(std::u32string_view a, std::u32string_view b) {
    return LcsTable::build(a.size(), b.size(), [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
}

// Start offsets of the tokens of a text; a token ends after each line feed (line mode) or
// after a white space character followed by a non-white-space one or the end (word mode).
std::vector<std::size_t> token_starts(std::u32string_view s, TokenMode mode) {
    // The scan stops before the last character, so a trailing separator opens no empty token:
    // "a\nb\n" in line mode gives starts 0 and 2.
    std::vector<std::size_t> starts;
    if (s.empty()) return starts;
    starts.push_back(0);
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const bool cut = mode == TokenMode::Line
                             ? s[i] == U'\n'
                             : unicode::is_white_space(s[i]) && !unicode::is_white_space(s[i + 1]);
        if (cut) starts.push_back(i + 1);
    }
    return starts;
}

}  // namespace

// Skips equal characters and gathers each run of differences into one splice. The table must be
// built from these same two views. For "abc" and "axc" the tie after the shared a removes b first,
// then x is inserted, which gives one splice at offset + 1 with remove 1 and insert "x".
void splices_from_table(std::u32string_view a, std::u32string_view b, const LcsTable& table,
                        std::uint64_t offset, std::vector<TextSplice>& out) {
    const std::size_t m = a.size();
    const std::size_t n = b.size();
    std::size_t k = 0;
    std::size_t i = 0;
    while (k < m || i < n) {
        if (k < m && i < n && a[k] == b[i]) {
            ++k;
            ++i;
            continue;
        }
        TextSplice splice{offset + k, 0, {}};
        std::u32string inserted;
        while (!(k >= m && i >= n) && !(k < m && i < n && a[k] == b[i])) {
            if (i >= n || (k < m && table.at(k + 1, i) >= table.at(k, i + 1))) {
                ++splice.remove;
                ++k;
            } else {
                inserted.push_back(b[i]);
                ++i;
            }
        }
        splice.insert = from_chars(inserted);
        out.push_back(std::move(splice));
    }
}

void diff_by_tokens(std::u32string_view a, std::u32string_view b, std::uint64_t offset, TokenMode mode,
                    std::vector<TextSplice>& out) {
    const std::vector<std::size_t> sa = token_starts(a, mode);
    const std::vector<std::size_t> sb = token_starts(b, mode);
    // Both texts share this map, so two tokens get the same number exactly when their characters
    // are equal, and matching compares integers. The keys are views into a and b, so no token is
    // copied.
    std::map<std::u32string_view, std::uint64_t> numbers;
    auto intern = [&](std::u32string_view s, const std::vector<std::size_t>& starts) {
        std::vector<std::uint64_t> out_numbers;
        out_numbers.reserve(starts.size());
        for (std::size_t t = 0; t < starts.size(); ++t) {
            const std::size_t end = t + 1 < starts.size() ? starts[t + 1] : s.size();
            auto [it, fresh] = numbers.try_emplace(s.substr(starts[t], end - starts[t]), numbers.size());
            out_numbers.push_back(it->second);
        }
        return out_numbers;
    };
    const std::vector<std::uint64_t> ta = intern(a, sa);
    const std::vector<std::uint64_t> tb = intern(b, sb);
    const std::vector<IndexPair> anchors =
        anchored_match(ta.size(), tb.size(), [&](std::size_t i, std::size_t j) { return ta[i] == tb[j]; });

    // Diffs the gap between two neighbouring anchors; without a neighbour the gap reaches the
    // start or end of the text. Either side of it may be empty.
    auto stretch = [&](std::optional<IndexPair> prev, std::optional<IndexPair> next) {
        const std::size_t a0 = prev ? (prev->first + 1 < sa.size() ? sa[prev->first + 1] : a.size()) : 0;
        const std::size_t b0 = prev ? (prev->second + 1 < sb.size() ? sb[prev->second + 1] : b.size()) : 0;
        const std::size_t a1 = next ? sa[next->first] : a.size();
        const std::size_t b1 = next ? sb[next->second] : b.size();
        const std::u32string_view x = a.substr(a0, a1 - a0);
        const std::u32string_view y = b.substr(b0, b1 - b0);
        const std::uint64_t q = offset + a0;
        if (auto table = char_table(x, y)) {
            splices_from_table(x, y, *table, q, out);
            return;
        }
        // A line gap is split again into words, and word mode never recurses, so the nesting ends
        // there.
        if (mode == TokenMode::Line) {
            diff_by_tokens(x, y, q, TokenMode::Word, out);
            return;
        }
        std::size_t c = 0;
        while (c < x.size() && c < y.size() && x[c] == y[c]) ++c;
        // The suffix may only use what the prefix left over, so the two cannot overlap: "aa"
        // against "aaa" gives c = 2 and d = 0, hence one insertion of "a" at q + 2.
        std::size_t d = 0;
        while (d < x.size() - c && d < y.size() - c && x[x.size() - 1 - d] == y[y.size() - 1 - d]) ++d;
        const std::u32string_view rx = x.substr(c, x.size() - c - d);
        const std::u32string_view ry = y.substr(c, y.size() - c - d);
        if (rx.empty() && ry.empty()) return;
        out.push_back(TextSplice{q + c, rx.size(), from_chars(ry)});
    };

    std::optional<IndexPair> prev;
    for (const IndexPair& anchor : anchors) {
        stretch(prev, anchor);
        prev = anchor;
    }
    stretch(prev, std::nullopt);
}

std::vector<TextSplice> block_text_splices(std::string_view old_text, std::string_view new_text) {
    std::vector<TextSplice> out;
    if (old_text == new_text) return out;
    const std::u32string a = to_chars(old_text);
    const std::u32string b = to_chars(new_text);
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    std::u32string_view x = std::u32string_view(a).substr(p);
    std::u32string_view y = std::u32string_view(b).substr(p);
    auto table = char_table(x, y);
    if (!table) {
        // Trimming the suffix shrinks both sides for a second try at a table and leaves p valid,
        // since only the ends move.
        std::size_t s = 0;
        while (s < x.size() && s < y.size() && x[x.size() - 1 - s] == y[y.size() - 1 - s]) ++s;
        x = x.substr(0, x.size() - s);
        y = y.substr(0, y.size() - s);
        table = char_table(x, y);
    }
    if (table) {
        splices_from_table(x, y, *table, p, out);
    } else {
        const bool lines = x.find(U'\n') != std::u32string_view::npos || y.find(U'\n') != std::u32string_view::npos;
        diff_by_tokens(x, y, p, lines ? TokenMode::Line : TokenMode::Word, out);
    }
    return out;
}

}  // namespace tovel::sync_mappings
