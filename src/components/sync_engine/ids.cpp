/*
 * Steps the hybrid clock that operation ids carry, mints sibling positions between two bounds, and
 * writes ids as message text. The clock advances in place through tick for local operations and
 * through receive for remote ones. Pos::after first tries to continue the actor's own run and
 * otherwise falls back to Pos::between, which walks both bounds level by level. Both position
 * functions depend on their arguments alone.
 */
#include "components/sync_engine/ids.hpp"

#include <algorithm>
#include <limits>

namespace tovel::sync_engine {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Stays at the maximum, since wrapping to 0 would send a clock backwards.
std::uint64_t saturating_inc(std::uint64_t v) { return v == kU64Max ? v : v + 1; }

}  // namespace

EngineResult<Hlc> Hlc::tick(std::uint64_t now_ms) {
    if (now_ms == 0) {
        return engine_error("now_ms must be positive — physical 0 is the baseline band");
    }
    // From {100, 3}, a now_ms of 101 gives {101, 0}, while 90 gives {100, 4}, so a wall clock that
    // lags never pulls this one back.
    Hlc next = now_ms > physical ? Hlc{now_ms, 0} : Hlc{physical, saturating_inc(logical)};
    // Peers refuse an operation whose logical part reaches the headroom below the bound. An
    // ordinary hybrid-clock step to the next physical value keeps the id above every applied one
    // without walking into that range.
    if (!next.mintable() && next.physical == physical) next = Hlc{saturating_inc(physical), 0};
    if (!next.mintable()) {
        return engine_error("the page's clock has reached its upper bound — no operation id is left that other "
                            "devices accept");
    }
    *this = next;
    // Assigned only after the checks, which is why a refusal leaves the clock as it was.
    return *this;
}

void Hlc::receive(const Hlc& remote, std::uint64_t now_ms) {
    const std::uint64_t p = std::max({physical, remote.physical, now_ms});
    std::uint64_t next_logical = 0;
    if (p == physical && p == remote.physical) {
        // On a tie the larger logical part is the one to pass: {5, 2} receiving {5, 7} at now_ms 4
        // becomes {5, 8}. When now_ms alone is largest, logical restarts at 0.
        next_logical = saturating_inc(std::max(logical, remote.logical));
    } else if (p == physical) {
        next_logical = saturating_inc(logical);
    } else if (p == remote.physical) {
        next_logical = saturating_inc(remote.logical);
    }
    physical = p;
    logical = next_logical;
}

EngineResult<Pos> Pos::between(const std::optional<Pos>& left, const std::optional<Pos>& right,
                               ActorId actor) {
    if (left && right && !(*left < *right)) {
        return engine_error("Pos::between requires left < right");
    }
    Pos out;
    bool has_right = right.has_value();
    for (std::size_t i = 0;; ++i) {
        const bool left_has_level = left && i < left->levels.size();
        if (has_right) {
            // Also reached without a left bound, when right holds nothing but zero digits: each
            // was copied and no level remains to go below.
            if (i >= right->levels.size()) {
                return engine_error("right bound exhausted: left >= right");
            }
            const PosLevel r = right->levels[i];
            if (left_has_level) {
                const PosLevel l = left->levels[i];
                if (l == r) {
                    out.levels.push_back(l);
                    continue;
                }
                // The first test keeps the unsigned subtraction from wrapping. Digits 4 and 9 give
                // 6; 4 and 5 leave no digit between, so l is kept and the search goes one level
                // deeper.
                if (r.digit > l.digit && r.digit - l.digit >= 2) {
                    out.levels.push_back({l.digit + (r.digit - l.digit) / 2, actor});
                    return out;
                }
                // Anything that extends l at this level already sorts before the right bound.
                out.levels.push_back(l);
                has_right = false;
                continue;
            }
            // Left has run out, so whatever is appended sorts after it and only right still limits
            // the digit: 9 gives 4, 2 gives 1.
            if (r.digit >= 2) {
                out.levels.push_back({r.digit / 2, actor});
                return out;
            }
            if (r.digit == 1) {
                // Two levels, so later inserts still find room on both sides.
                out.levels.push_back({0, actor});
                out.levels.push_back({FRESH_DIGIT, actor});
                return out;
            }
            // No digit lies below 0, so the level is copied and the next one decides.
            out.levels.push_back(r);
            continue;
        }
        if (left_has_level) {
            const PosLevel l = left->levels[i];
            if (l.digit < TOP_DIGIT) {
                // Added in 64 bits so that a digit near the top is clamped to TOP_DIGIT instead of
                // wrapping below l.
                const std::uint64_t stepped = std::uint64_t{l.digit} + STEP;
                out.levels.push_back(
                    {static_cast<std::uint32_t>(std::min<std::uint64_t>(stepped, TOP_DIGIT)), actor});
                return out;
            }
            out.levels.push_back(l);
            continue;
        }
        out.levels.push_back({FRESH_DIGIT, actor});
        return out;
    }
}

EngineResult<Pos> Pos::after(const std::optional<Pos>& left, const std::optional<Pos>& right,
                             ActorId actor) {
    // Only a position whose last level carries this actor counts as its run.
    if (!left || left->levels.empty() || left->levels.back().actor != actor) {
        return between(left, right, actor);
    }
    const auto& l = left->levels;
    const Pos top_slot{{{0, ActorId::BASELINE}, {FRESH_DIGIT, actor}}};
    if (*left != top_slot) {
        // k is the level where a shorter position could branch off. A bump needs the last level to
        // lie deeper than k, hence past the level that already decides left < right, so raising it
        // cannot cross right.
        std::size_t k = 0;
        bool gap_case = false;
        if (right) {
            const auto& r = right->levels;
            std::size_t i = 0;
            while (i < l.size() && i < r.size() && l[i] == r[i]) {
                ++i;
            }
            if (i == l.size()) {
                k = l.size();
            } else if (i >= r.size()) {
                // left extends right, so it does not sort before it: let between refuse.
                return between(left, right, actor);
            } else if (static_cast<std::uint32_t>(r[i].digit - l[i].digit) >= 2) {
                k = i;
                gap_case = true;
            } else {
                k = i + 1;
            }
        }
        if (!gap_case) {
            while (k < l.size() && l[k].digit == TOP_DIGIT) {
                ++k;
            }
        }
        // Below BUMP_CEILING, adding STEP cannot overflow 32 bits.
        if (k + 1 < l.size() && l.back().digit < BUMP_CEILING) {
            Pos bumped = *left;
            bumped.levels.back().digit += STEP;
            return bumped;
        }
    }
    // Starts a run one level down: a lone {0x80000000, actor} with no right bound gains a second
    // such level, and the next call bumps that one to 0x80010000. Extending left always sorts
    // after it, so only right needs checking.
    if (l.size() < RUN_DEPTH) {
        Pos c = *left;
        c.levels.push_back({FRESH_DIGIT, actor});
        if (!right || c < *right) {
            return c;
        }
    }
    return between(left, right, actor);
}

std::string to_string(ActorId id) { return "ActorId(" + std::to_string(id.value) + ")"; }

std::string to_string(const Hlc& hlc) {
    return "Hlc { physical: " + std::to_string(hlc.physical) +
           ", logical: " + std::to_string(hlc.logical) + " }";
}

std::string to_string(const OpId& id) {
    return "OpId { clock: " + to_string(id.clock) + ", actor: " + to_string(id.actor) + " }";
}

std::string to_string(const ElemId& id) {
    return "ElemId { actor: " + to_string(id.actor) + ", counter: " + std::to_string(id.counter) +
           " }";
}

std::string to_string(BlockId id) { return "BlockId(" + std::to_string(id.value) + ")"; }

// One level prints as Pos [{5, ActorId(2)}], and no levels as Pos [].
std::string to_string(const Pos& pos) {
    std::string out = "Pos [";
    for (std::size_t i = 0; i < pos.levels.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "{" + std::to_string(pos.levels[i].digit) + ", " + to_string(pos.levels[i].actor) + "}";
    }
    return out + "]";
}

}  // namespace tovel::sync_engine
