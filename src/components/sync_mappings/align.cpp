/*
 * Matches old and new blocks by equal rendered text, then by equal kind and text, then by
 * likeness, and at last by being the single pair left in a gap. The steps share one Work record,
 * and a match takes both blocks out of the running for the steps after it. The first step also
 * numbers the gaps between its matches; later steps read those numbers, so it has to run first.
 * The front matter step is the one that undoes a match, and it runs before the likeness steps so
 * that the old block it frees can still find another partner.
 */
#include "components/sync_mappings/align.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "components/markdown/frontmatter.hpp"
#include "components/sync_mappings/lcs.hpp"

namespace tovel::sync_mappings {

namespace {

using Key = std::pair<std::string_view, std::string_view>;  // (kind name, text)

// State handed from step to step. It refers to the caller's two lists without copying them, and
// the keys are views into their texts, so both lists must stay unchanged while the steps run.
struct Work {
    const std::vector<BaseBlock>& base;
    const std::vector<NewBlock>& blocks;
    Alignment result;
    std::vector<std::size_t> old_gap;
    std::vector<std::size_t> new_gap;
    std::size_t gap_count = 0;
    bool skip_first = false;  // the first new block is fresh under the front matter rule

    bool kept(std::size_t o) const { return result.kept[o]; }
    bool assigned(std::size_t n) const { return result.old_index[n].has_value(); }
    // Writes both directions together, so an old block is marked kept exactly while a new block
    // points at it. It does not test whether either side is free; callers pick from unkept and
    // unassigned blocks.
    void match(std::size_t o, std::size_t n) {
        result.old_index[n] = o;
        result.kept[o] = true;
    }
    Key old_key(std::size_t o) const { return {label_kind_name(base[o].label), base[o].text}; }
    Key new_key(std::size_t n) const { return {label_kind_name(blocks[n].parts.label), blocks[n].parts.text}; }
    bool old_blank(std::size_t o) const { return is_blank_text(base[o].text); }
    bool new_blank(std::size_t n) const { return is_blank_text(blocks[n].parts.text); }
    // Stricter than being unassigned: a first block that must stay fresh is also ruled out. Steps
    // that run after the front matter rule have to ask this instead, or they would match that
    // block again.
    bool new_open(std::size_t n) const { return !assigned(n) && !(skip_first && n == 0); }
};

// Numbers elements so that equal ones share a number; the in-order match then compares numbers
// and can tell which elements are unique.
struct KeyHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Key& k) const noexcept { return (*this)(k.first) * 31 + (*this)(k.second); }
};

template <typename K>
class Interner {
public:
    // The argument is computed before the insertion, so a new key gets the count of keys seen so
    // far: 0, then 1, and so on. For a known key try_emplace changes nothing and its old number
    // comes back.
    std::uint32_t operator()(const K& key) {
        return numbers_.try_emplace(key, static_cast<std::uint32_t>(numbers_.size())).first->second;
    }

private:
    std::unordered_map<K, std::uint32_t, KeyHash> numbers_;
};

// The same numbering (in the order keys are first seen) for at most `capacity` texts, in one
// open-addressed table: the in-order pass numbers every block of both sides of every page
// ingested, and a node per distinct text cost it more than the matching itself.
class TextInterner {
public:
    // The size is a power of two, which lets a mask replace the modulo, and at least twice the
    // capacity, so the table is at most half full. Capacity 20 gives 64 slots, because 32 is still
    // below 40.
    explicit TextInterner(std::size_t capacity) {
        std::size_t size = 16;
        while (size < capacity * 2) size *= 2;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    std::uint32_t operator()(std::string_view text) {
        // Probes linearly from the hashed slot and wraps round at the end. The loop has no other
        // exit than a free slot or an equal text, so it relies on the caller not numbering more
        // distinct texts than the capacity.
        for (std::size_t at = KeyHash{}(text) & mask_;; at = (at + 1) & mask_) {
            Slot& slot = slots_[at];
            if (!slot.used) {
                slot = Slot{text, next_++, true};
                return slot.number;
            }
            // Two different texts can land on the same slot, so the text itself decides, not the
            // hash.
            if (slot.text == text) return slot.number;
        }
    }

private:
    struct Slot {
        std::string_view text;
        std::uint32_t number = 0;
        bool used = false;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::uint32_t next_ = 0;
};

// One interner serves both sides, so equal numbers mean equal rendered text across old and new.
void exact_in_order(Work& w) {
    TextInterner number(w.base.size() + w.blocks.size());
    KeySeq olds;
    KeySeq news;
    olds.reserve(w.base.size());
    news.reserve(w.blocks.size());
    for (const BaseBlock& b : w.base) olds.push_back(number(b.rendered));
    for (const NewBlock& b : w.blocks) news.push_back(number(b.rendered));
    const auto pairs = anchored_key_match(olds, news);
    // Gap g lies between anchor g - 1 and anchor g (virtual anchors at both ends).
    w.old_gap.assign(w.base.size(), 0);
    w.new_gap.assign(w.blocks.size(), 0);
    std::size_t o = 0;
    std::size_t n = 0;
    std::size_t g = 0;
    // Pairs must ascend on both sides for this walk. With 5 old blocks, 4 new ones and pairs (1,0)
    // and (3,2), old 0 falls in gap 0, old 2 and new 1 in gap 1, and old 4 and new 3 in gap 2,
    // which makes three gaps. Matched blocks keep the initial 0; this matters when the front
    // matter rule frees the partner of new block 0, whose pair is the first one and so borders gap
    // 0.
    for (const IndexPair& p : pairs) {
        for (; o < p.first; ++o) w.old_gap[o] = g;
        for (; n < p.second; ++n) w.new_gap[n] = g;
        w.match(p.first, p.second);
        o = p.first + 1;
        n = p.second + 1;
        ++g;
    }
    for (; o < w.base.size(); ++o) w.old_gap[o] = g;
    for (; n < w.blocks.size(); ++n) w.new_gap[n] = g;
    w.gap_count = g + 1;
}

// Finds unedited blocks that moved. Old indices are queued in ascending order, so repeated texts
// pair up in order: the first free new copy takes the first free old copy.
void exact_out_of_order(Work& w) {
    std::unordered_map<std::string_view, std::deque<std::size_t>> queues;
    for (std::size_t o = 0; o < w.base.size(); ++o) {
        if (!w.kept(o)) queues[w.base[o].rendered].push_back(o);
    }
    if (queues.empty()) return;
    for (std::size_t n = 0; n < w.blocks.size(); ++n) {
        if (w.assigned(n)) continue;
        auto it = queues.find(w.blocks[n].rendered);
        // The queue of a text stays in the map after its last old block is taken, so an empty one
        // has to be skipped.
        if (it == queues.end() || it->second.empty()) continue;
        w.match(it->second.front(), n);
        it->second.pop_front();
    }
}

// Catches blocks whose rendered form changed while kind and text did not, such as a re-indented
// one. Blank blocks are left out because their equal texts say nothing about identity.
void same_key_in_gap(Work& w) {
    std::vector<std::vector<std::size_t>> old_by_gap(w.gap_count);
    std::vector<std::vector<std::size_t>> new_by_gap(w.gap_count);
    for (std::size_t o = 0; o < w.base.size(); ++o) {
        if (!w.kept(o) && !w.old_blank(o)) old_by_gap[w.old_gap[o]].push_back(o);
    }
    for (std::size_t n = 0; n < w.blocks.size(); ++n) {
        if (!w.assigned(n) && !w.new_blank(n)) new_by_gap[w.new_gap[n]].push_back(n);
    }
    for (std::size_t g = 0; g < w.gap_count; ++g) {
        const auto& os = old_by_gap[g];
        const auto& ns = new_by_gap[g];
        if (os.empty() || ns.empty()) continue;
        Interner<Key> number;
        KeySeq old_keys;
        KeySeq new_keys;
        for (std::size_t o : os) old_keys.push_back(number(w.old_key(o)));
        for (std::size_t n : ns) new_keys.push_back(number(w.new_key(n)));
        const auto pairs = anchored_key_match(old_keys, new_keys);
        // The pairs index the short per-gap lists, so they are translated back to page indices
        // here.
        for (const IndexPair& p : pairs) w.match(os[p.first], ns[p.second]);
    }
}

// Does the same without regard to gaps and takes the free old block whose index is nearest to the
// new one.
void same_key_anywhere(Work& w) {
    std::map<Key, std::set<std::size_t>> index;
    for (std::size_t o = 0; o < w.base.size(); ++o) {
        if (!w.kept(o) && !w.old_blank(o)) index[w.old_key(o)].insert(o);
    }
    if (index.empty()) return;
    for (std::size_t n = 0; n < w.blocks.size(); ++n) {
        if (w.assigned(n) || w.new_blank(n)) continue;
        auto it = index.find(w.new_key(n));
        if (it == index.end() || it->second.empty()) continue;
        std::set<std::size_t>& olds = it->second;
        // First old index at or above n. With old blocks 2 and 9 and n = 5 the candidates are 9
        // and 2, and 2 wins by distance 3 against 4.
        auto above = olds.lower_bound(n);
        auto best = above;
        if (above == olds.end()) {
            // Nothing lies at or above n, so the largest index below is nearest. The set is not
            // empty here, so there is a previous element.
            best = std::prev(above);
        } else if (above != olds.begin()) {
            auto below = std::prev(above);
            // On a tie the earlier old block wins.
            if (n - *below <= *above - n) best = below;
        }
        w.match(*best, n);
        // Without this the next new block with the same key could take the same old block.
        olds.erase(best);
    }
}

// Applies when the new text starts with front matter and the base did not. Any partner the earlier
// steps gave the first block is released on both sides, and skip_first keeps the later steps from
// pairing it again.
void front_matter_rule(Work& w) {
    if (w.blocks.empty()) return;
    const NewBlock& first = w.blocks.front();
    if (!is_front_matter_block(first.parts.label, first.parts.text)) return;
    if (!w.base.empty() && is_front_matter_block(w.base.front().label, w.base.front().text)) return;
    w.result.front_matter_fresh = true;
    w.skip_first = true;
    if (auto o = w.result.old_index[0]) {
        w.result.kept[*o] = false;
        w.result.old_index[0].reset();
    }
}

// Pairs blocks edited in place among the candidates given (old and new indices ascending).
void similar_text_among(Work& w, const std::vector<std::size_t>& olds, const std::vector<std::size_t>& news) {
    // Comparing every pair costs the product of the two sizes, so lists beyond the table bound are
    // left unmatched here.
    if (olds.empty() || news.empty() || !within_table_bound(olds.size(), news.size())) return;
    std::vector<std::u32string> old_chars;
    old_chars.reserve(olds.size());
    for (std::size_t o : olds) old_chars.push_back(to_chars(w.base[o].text));

    struct Record {
        std::size_t old_index;
        std::size_t new_index;
        std::size_t shared;
        std::size_t distance;
        bool same_gap;
        bool same_kind;
    };
    // True when a ranks ahead of b. The shared counts are swapped between the tuples so that more
    // comes first, and the flags are negated because false sorts before true.
    auto better = [](const Record& a, const Record& b) {
        // Larger shared, same gap, same kind, smaller distance, smaller old index.
        return std::make_tuple(b.shared, !a.same_gap, !a.same_kind, a.distance, a.old_index) <
               std::make_tuple(a.shared, !b.same_gap, !b.same_kind, b.distance, b.old_index);
    };
    std::vector<Record> records;
    for (std::size_t n : news) {
        const std::u32string nc = to_chars(w.blocks[n].parts.text);
        const std::string_view nkind = label_kind_name(w.blocks[n].parts.label);
        std::optional<Record> best;
        for (std::size_t k = 0; k < olds.size(); ++k) {
            const std::size_t o = olds[k];
            const std::u32string& oc = old_chars[k];
            const std::size_t shorter = std::min(oc.size(), nc.size());
            const std::size_t longer = std::max(oc.size(), nc.size());
            std::size_t prefix = 0;
            while (prefix < shorter && oc[prefix] == nc[prefix]) ++prefix;
            // The suffix may use only what the prefix left of the shorter text, so no character
            // counts twice: "aa" against "aaa" shares 2, not 4.
            std::size_t suffix = 0;
            while (suffix < shorter - prefix && oc[oc.size() - 1 - suffix] == nc[nc.size() - 1 - suffix]) ++suffix;
            const std::size_t shared = prefix + suffix;
            const bool same_gap = w.old_gap[o] == w.new_gap[n];
            // Accepts a pure insertion or deletion, where the shorter text is shared whole, or a
            // pair sharing more than half of the longer text. "abcdef" and "abXdef" share 5 of 6
            // and pass; "abcd" and "abxy" share 2 of 4 and fail.
            if (!(shared == shorter || longer < 2 * shared)) continue;
            // Across gaps the evidence must be stronger: the whole old text has to survive in the
            // new one.
            if (!(same_gap || shared == oc.size())) continue;
            Record r{o, n, shared, o > n ? o - n : n - o, same_gap, label_kind_name(w.base[o].label) == nkind};
            if (!best || better(r, *best)) best = r;
        }
        if (best) records.push_back(*best);
    }
    // The ranking ignores the new index, so new blocks 3 and 5 can tie over old block 4. The last
    // comparison settles such ties and keeps the result the same on every run.
    std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
        if (better(a, b)) return true;
        if (better(b, a)) return false;
        return a.new_index < b.new_index;
    });
    // Goes from the best record down. A new block offers just its one best candidate, so if a
    // better record already took that old block it stays unmatched here.
    for (const Record& r : records) {
        if (!w.kept(r.old_index)) w.match(r.old_index, r.new_index);
    }
}

void similar_text(Work& w) {
    std::vector<std::size_t> olds;
    std::vector<std::size_t> news;
    for (std::size_t o = 0; o < w.base.size(); ++o) {
        if (!w.kept(o) && !w.old_blank(o)) olds.push_back(o);
    }
    for (std::size_t n = 0; n < w.blocks.size(); ++n) {
        if (w.new_open(n) && !w.new_blank(n)) news.push_back(n);
    }
    if (within_table_bound(olds.size(), news.size())) {
        similar_text_among(w, olds, news);
        return;
    }
    // Too many candidates to compare every pair (a reformat, a find-and-replace): compare within
    // each gap, so that the bound applies per gap; a block moved to another gap is not sought.
    std::vector<std::vector<std::size_t>> old_by_gap(w.gap_count);
    std::vector<std::vector<std::size_t>> new_by_gap(w.gap_count);
    for (std::size_t o : olds) old_by_gap[w.old_gap[o]].push_back(o);
    for (std::size_t n : news) new_by_gap[w.new_gap[n]].push_back(n);
    for (std::size_t g = 0; g < w.gap_count; ++g) similar_text_among(w, old_by_gap[g], new_by_gap[g]);
}

// Pairs the one free old block of a gap with the one free new block there, whatever their texts,
// so a fully rewritten or blanked block keeps its identity. With two candidates on either side the
// choice would be arbitrary, and none is made.
void lone_leftovers(Work& w) {
    std::vector<std::size_t> old_count(w.gap_count, 0);
    std::vector<std::size_t> new_count(w.gap_count, 0);
    std::vector<std::size_t> old_at(w.gap_count, 0);
    std::vector<std::size_t> new_at(w.gap_count, 0);
    for (std::size_t o = 0; o < w.base.size(); ++o) {
        if (w.kept(o)) continue;
        ++old_count[w.old_gap[o]];
        old_at[w.old_gap[o]] = o;
    }
    for (std::size_t n = 0; n < w.blocks.size(); ++n) {
        if (!w.new_open(n)) continue;
        ++new_count[w.new_gap[n]];
        new_at[w.new_gap[n]] = n;
    }
    for (std::size_t g = 0; g < w.gap_count; ++g) {
        // The stored index is the last one seen in the gap, which is the right one because the
        // count is 1.
        if (old_count[g] == 1 && new_count[g] == 1) w.match(old_at[g], new_at[g]);
    }
}

}  // namespace

bool is_front_matter_block(const std::string& label, const std::string& text) {
    return label == "raw" && markdown::is_front_matter_text(text);
}

Alignment align_blocks(const std::vector<BaseBlock>& base, const std::vector<NewBlock>& blocks) {
    Work w{base, blocks, {}, {}, {}, 0, false};
    // Both lists get their full size first, because the steps index into them without growing
    // them.
    w.result.old_index.assign(blocks.size(), std::nullopt);
    w.result.kept.assign(base.size(), false);
    exact_in_order(w);
    exact_out_of_order(w);
    same_key_in_gap(w);
    same_key_anywhere(w);
    front_matter_rule(w);
    similar_text(w);
    lone_leftovers(w);
    // A member of a local is not moved implicitly on return, so the move is spelled out.
    return std::move(w.result);
}

}  // namespace tovel::sync_mappings
