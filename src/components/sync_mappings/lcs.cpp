#include "components/sync_mappings/lcs.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>

namespace tovel::sync_mappings {

bool within_table_bound(std::size_t m, std::size_t n) {
    if (m == 0 || n == 0) return true;
    // m x n <= bound exactly when m <= floor(bound / n); no product, so no overflow.
    return m <= kMaxTableCells / n;
}

std::uint64_t LcsTable::at(std::size_t i, std::size_t j) const {
    switch (form_) {
        case Form::Empty: return 0;
        case Form::SingleLeft: return (i == 0 && last_ && *last_ >= j) ? 1 : 0;
        case Form::SingleRight: return (j == 0 && last_ && *last_ >= i) ? 1 : 0;
        case Form::Full: return cells_[i * (n_ + 1) + j];
    }
    return 0;
}

std::vector<std::size_t> stable_indices(const std::vector<std::size_t>& seq) {
    // Children that kept their order are the usual case: a strictly increasing sequence is its
    // own only longest increasing subsequence, so every index stands without building piles.
    if (std::adjacent_find(seq.begin(), seq.end(), std::greater_equal<>()) == seq.end()) {
        std::vector<std::size_t> all(seq.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }
    // Piles of positions into seq; scanning from the back, each value goes on the first pile whose
    // top value is less than or equal to it. A pile is a chain through `next` from its first
    // position to its top, so that the piles cost three arrays rather than an allocation each:
    // the ingest of every edited page asks this of its children.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t n = seq.size();
    std::vector<std::size_t> first(n), top(n), next(n, kNone);
    std::size_t piles = 0;
    for (std::size_t k = n; k > 0; --k) {
        const std::size_t at = k - 1;
        const std::size_t x = seq[at];
        // Pile tops strictly decrease from the first pile to the last, so the first pile
        // whose top is at most x is found by bisection.
        std::size_t lo = 0, hi = piles;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (seq[top[mid]] > x) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo == piles) {
            first[piles] = top[piles] = at;
            ++piles;
        } else {
            next[top[lo]] = at;
            top[lo] = at;
        }
    }
    std::vector<std::size_t> out;
    out.reserve(piles);
    std::optional<std::size_t> taken;
    for (std::size_t p = piles; p > 0; --p) {
        for (std::size_t at = first[p - 1]; at != kNone; at = next[at]) {
            if (!taken || seq[at] > *taken) {
                out.push_back(at);
                taken = seq[at];
                break;
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

struct Range {
    std::size_t a0, a1, b0, b1;
};

// Candidate anchors of a stretch, in the order of a: the elements that occur exactly once in
// a[a0..a1) and exactly once in b[b0..b1); failing those, the elements that occur equally often
// on both sides, the k-th occurrence in a paired with the k-th in b (a run of identical blank
// or repeated blocks keeps its order that way).
std::vector<IndexPair> anchor_candidates(const KeySeq& a, const KeySeq& b, const Range& r) {
    struct Seen {
        std::size_t in_a = 0;
        std::size_t in_b = 0;
        std::size_t at_b = 0;
    };
    std::unordered_map<std::uint32_t, Seen> seen;
    seen.reserve((r.a1 - r.a0) + (r.b1 - r.b0));
    for (std::size_t i = r.a0; i < r.a1; ++i) ++seen[a[i]].in_a;
    for (std::size_t j = r.b0; j < r.b1; ++j) {
        Seen& s = seen[b[j]];
        ++s.in_b;
        s.at_b = j;
    }
    std::vector<IndexPair> out;
    for (std::size_t i = r.a0; i < r.a1; ++i) {
        const Seen& s = seen.at(a[i]);
        if (s.in_a == 1 && s.in_b == 1) out.emplace_back(i, s.at_b);
    }
    if (!out.empty()) return out;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> in_b;
    for (std::size_t j = r.b0; j < r.b1; ++j) {
        const Seen& s = seen.at(b[j]);
        if (s.in_a == s.in_b) in_b[b[j]].push_back(j);
    }
    std::unordered_map<std::uint32_t, std::size_t> taken;
    for (std::size_t i = r.a0; i < r.a1; ++i) {
        auto it = in_b.find(a[i]);
        if (it != in_b.end()) out.emplace_back(i, it->second[taken[a[i]]++]);
    }
    return out;
}

}  // namespace

void anchor_split_match(const KeySeq& a, const KeySeq& b, std::size_t a0, std::size_t a1, std::size_t b0,
                         std::size_t b1, std::vector<IndexPair>& out) {
    // Stretches are handled from an explicit stack (a long page may split many times); their
    // pairs are sorted once at the end.
    std::vector<IndexPair> found;
    std::vector<Range> todo{{a0, a1, b0, b1}};
    while (!todo.empty()) {
        Range r = todo.back();
        todo.pop_back();
        while (r.a0 < r.a1 && r.b0 < r.b1 && a[r.a0] == b[r.b0]) found.emplace_back(r.a0++, r.b0++);
        while (r.a0 < r.a1 && r.b0 < r.b1 && a[r.a1 - 1] == b[r.b1 - 1]) found.emplace_back(--r.a1, --r.b1);
        if (r.a0 == r.a1 || r.b0 == r.b1) continue;
        auto eq = [&](std::size_t i, std::size_t j) { return a[r.a0 + i] == b[r.b0 + j]; };
        if (auto table = LcsTable::build(r.a1 - r.a0, r.b1 - r.b0, eq)) {
            matching_walk(*table, eq, r.a0, r.b0, found);
            continue;
        }
        const std::vector<IndexPair> candidates = anchor_candidates(a, b, r);
        std::vector<std::size_t> order;
        order.reserve(candidates.size());
        for (const IndexPair& c : candidates) order.push_back(c.second);
        std::size_t a_from = r.a0;
        std::size_t b_from = r.b0;
        for (std::size_t k : stable_indices(order)) {
            const auto [i, j] = candidates[k];
            found.emplace_back(i, j);
            todo.push_back({a_from, i, b_from, j});
            a_from = i + 1;
            b_from = j + 1;
        }
        // Without an anchor the stretch keeps no pairs; with one, the rest after the last.
        if (a_from != r.a0) todo.push_back({a_from, r.a1, b_from, r.b1});
    }
    std::sort(found.begin(), found.end());
    out.insert(out.end(), found.begin(), found.end());
}

std::vector<IndexPair> anchored_key_match(const KeySeq& a, const KeySeq& b) {
    return anchored_match(
        a.size(), b.size(), [&](std::size_t i, std::size_t j) { return a[i] == b[j]; },
        [&](std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, std::vector<IndexPair>& out) {
            anchor_split_match(a, b, a0, a1, b0, b1, out);
        });
}

}  // namespace tovel::sync_mappings
