#pragma once
// Longest-common-subsequence tables shared by block alignment and the block text diff. A
// table answers L(i, j), the length of the longest common subsequence of a[i..] and b[j..].
// Quadratic tables are bounded: above the cell bound none is built and the caller falls back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tovel::sync_mappings {

inline constexpr std::uint64_t kMaxTableCells = 2'000'000;

using IndexPair = std::pair<std::size_t, std::size_t>;

class LcsTable {
public:
    enum class Form : std::uint8_t { Empty, SingleLeft, SingleRight, Full };

    // Builds the table of a (length m) and b (length n); `eq(i, j)` compares a[i] with b[j].
    // None when m x n exceeds the bound (single-element sides are always built).
    template <typename Eq>
    static std::optional<LcsTable> build(std::size_t m, std::size_t n, Eq eq);

    std::uint64_t at(std::size_t i, std::size_t j) const;
    std::size_t rows() const { return m_; }
    std::size_t cols() const { return n_; }
    Form form() const { return form_; }

private:
    Form form_ = Form::Empty;
    std::size_t m_ = 0;
    std::size_t n_ = 0;
    std::optional<std::size_t> last_;  // single forms: last index of the lone element's match
    std::vector<std::uint64_t> cells_;
};

// Whether m x n is within the bound (false on overflow).
bool within_table_bound(std::size_t m, std::size_t n);

template <typename Eq>
std::optional<LcsTable> LcsTable::build(std::size_t m, std::size_t n, Eq eq) {
    LcsTable t;
    t.m_ = m;
    t.n_ = n;
    if (m == 0 || n == 0) {
        t.form_ = Form::Empty;
        return t;
    }
    if (m == 1) {
        t.form_ = Form::SingleLeft;
        for (std::size_t j = n; j > 0; --j) {
            if (eq(0, j - 1)) {
                t.last_ = j - 1;
                break;
            }
        }
        return t;
    }
    if (n == 1) {
        t.form_ = Form::SingleRight;
        for (std::size_t i = m; i > 0; --i) {
            if (eq(i - 1, 0)) {
                t.last_ = i - 1;
                break;
            }
        }
        return t;
    }
    if (!within_table_bound(m, n)) return std::nullopt;
    t.form_ = Form::Full;
    const std::size_t w = n + 1;
    t.cells_.assign((m + 1) * w, 0);
    for (std::size_t i = m; i > 0; --i) {
        const std::size_t r = i - 1;
        for (std::size_t j = n; j > 0; --j) {
            const std::size_t c = j - 1;
            std::uint64_t v;
            if (eq(r, c)) {
                v = t.cells_[(r + 1) * w + c + 1] + 1;
            } else {
                const std::uint64_t down = t.cells_[(r + 1) * w + c];
                const std::uint64_t right = t.cells_[r * w + c + 1];
                v = down > right ? down : right;
            }
            t.cells_[r * w + c] = v;
        }
    }
    return t;
}

// The matching walk: pairs (i, j) with a[i] equal to b[j], ties advancing the old side; each
// pair is emitted shifted by (shift_a, shift_b).
template <typename Eq>
void matching_walk(const LcsTable& t, Eq eq, std::size_t shift_a, std::size_t shift_b, std::vector<IndexPair>& out) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < t.rows() && j < t.cols()) {
        if (eq(i, j)) {
            out.emplace_back(i + shift_a, j + shift_b);
            ++i;
            ++j;
        } else if (t.at(i + 1, j) >= t.at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
}

// The anchored subsequence match: common prefix, a bounded table for the middle (without the
// common suffix when the whole rest is too large), then the suffix. Pairs ascend on both sides.
// When even the middle is too large for a table, `too_large(a0, a1, b0, b1, out)` may append
// pairs of a[a0..a1) and b[b0..b1) in ascending order; without it the middle has no pairs.
template <typename Eq, typename TooLarge>
std::vector<IndexPair> anchored_match(std::size_t m, std::size_t n, Eq eq, TooLarge too_large) {
    std::vector<IndexPair> out;
    std::size_t p = 0;
    while (p < m && p < n && eq(p, p)) {
        out.emplace_back(p, p);
        ++p;
    }
    auto sub = [&](std::size_t i, std::size_t j) { return eq(p + i, p + j); };
    std::size_t s = 0;
    auto table = LcsTable::build(m - p, n - p, sub);
    if (!table) {
        const std::size_t limit = std::min(m - p, n - p);
        while (s < limit && eq(m - 1 - s, n - 1 - s)) ++s;
        table = LcsTable::build(m - p - s, n - p - s, sub);
    }
    if (table) {
        matching_walk(*table, sub, p, p, out);
    } else {
        too_large(p, m - s, p, n - s, out);
    }
    for (std::size_t k = 0; k < s; ++k) out.emplace_back(m - s + k, n - s + k);
    return out;
}

template <typename Eq>
std::vector<IndexPair> anchored_match(std::size_t m, std::size_t n, Eq eq) {
    return anchored_match(m, n, eq, [](std::size_t, std::size_t, std::size_t, std::size_t, std::vector<IndexPair>&) {});
}

// Sequences whose elements were interned: equal elements carry equal numbers.
using KeySeq = std::vector<std::uint32_t>;

// In-order pairs of a[a0..a1) and b[b0..b1) however long they are, in bounded memory: the common
// prefix and suffix are peeled, a stretch whose table fits is walked as usual, and a larger one
// is split at anchors, the longest in-order run of elements that occur exactly once on each side
// (or, where there are none, equally often on both sides), and each stretch between anchors is
// handled the same way. A stretch with no such element and no table that fits gets no pairs.
// Appends the pairs in ascending order.
void anchor_split_match(const KeySeq& a, const KeySeq& b, std::size_t a0, std::size_t a1, std::size_t b0,
                         std::size_t b1, std::vector<IndexPair>& out);

// The anchored subsequence match over interned sequences, with `anchor_split_match` for a
// middle too large for a table.
std::vector<IndexPair> anchored_key_match(const KeySeq& a, const KeySeq& b);

// Indices (into `seq`) of a longest strictly increasing subsequence, found by patience sorting
// from the back, ascending.
std::vector<std::size_t> stable_indices(const std::vector<std::size_t>& seq);

}  // namespace tovel::sync_mappings
