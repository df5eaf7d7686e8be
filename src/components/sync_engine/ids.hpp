#pragma once
// Identities of the replicated page model: actors, the hybrid logical clock, operation and
// text-element ids, block ids, and the dense positions that order sibling blocks.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_engine/error.hpp"

namespace tovel::sync_engine {

// The writer of operations, one per device. 0 is reserved for first-sync seeding.
struct ActorId {
    std::uint64_t value = 0;

    static const ActorId BASELINE;

    friend constexpr auto operator<=>(const ActorId&, const ActorId&) = default;
};
inline constexpr ActorId ActorId::BASELINE{0};

// Clock parts, element counters and op-id parts at or above this are refused wherever received
// operations and states are validated.
inline constexpr std::uint64_t kClockBound = std::uint64_t{1} << 61;
// Applying an operation moves the page's clock to the operation's logical part plus one, which
// must still validate: an operation's logical part stays this far below the bound.
inline constexpr std::uint64_t kClockHeadroom = 2;

// Hybrid logical clock. Physical 0 is the baseline band used only by seeding.
struct Hlc {
    std::uint64_t physical = 0;
    std::uint64_t logical = 0;

    // Clock step of a local operation at `now_ms`; advances in place and returns the new value.
    // The value is always one that validation accepts as an operation's clock: where counting up
    // would reach the refused logical range, the clock steps into the next physical value instead.
    // Refuses `now_ms` 0, and a clock with no accepted value left above it, and then leaves the
    // clock unchanged.
    EngineResult<Hlc> tick(std::uint64_t now_ms);
    // Moves the clock past a remote operation's clock `remote` received at `now_ms`.
    void receive(const Hlc& remote, std::uint64_t now_ms);

    // Whether validation accepts this value as an operation's clock.
    constexpr bool mintable() const {
        return physical != 0 && physical < kClockBound && logical < kClockBound - kClockHeadroom;
    }

    friend constexpr auto operator<=>(const Hlc&, const Hlc&) = default;
};

struct OpId {
    Hlc clock;
    ActorId actor;

    friend constexpr auto operator<=>(const OpId&, const OpId&) = default;
};

struct ElemId {
    ActorId actor;
    std::uint64_t counter = 0;

    friend constexpr auto operator<=>(const ElemId&, const ElemId&) = default;
};

struct BlockId {
    std::uint64_t value = 0;

    friend constexpr auto operator<=>(const BlockId&, const BlockId&) = default;
};

// Which side of its anchor a text element hangs on; the numbers are the encoded values.
enum class Side : std::uint8_t { Left = 0, Right = 1 };

// One level of a position: ordered by digit, then by the actor that minted it.
struct PosLevel {
    std::uint32_t digit = 0;
    ActorId actor;

    friend constexpr auto operator<=>(const PosLevel&, const PosLevel&) = default;
};

// The levels of a position. Nearly every position has one level, and a page holds several
// copies of each block's position (its tree node, its sibling key, its move records), so the
// first level lives inline and only deeper positions take heap storage. Reads like a vector.
class PosLevels {
public:
    PosLevels() noexcept : inline_{} {}
    PosLevels(std::initializer_list<PosLevel> levels) : inline_{} { assign(levels.begin(), levels.size()); }
    PosLevels(const std::vector<PosLevel>& levels) : inline_{} { assign(levels.data(), levels.size()); }
    PosLevels(const PosLevels& other) : inline_{} { assign(other.data(), other.size_); }
    PosLevels(PosLevels&& other) noexcept : inline_{} { take(other); }
    PosLevels& operator=(const PosLevels& other) {
        if (this != &other) {
            size_ = 0;
            assign(other.data(), other.size_);
        }
        return *this;
    }
    PosLevels& operator=(PosLevels&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~PosLevels() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    PosLevel* data() { return on_heap() ? heap_ : &inline_; }
    const PosLevel* data() const { return on_heap() ? heap_ : &inline_; }
    PosLevel* begin() { return data(); }
    PosLevel* end() { return data() + size_; }
    const PosLevel* begin() const { return data(); }
    const PosLevel* end() const { return data() + size_; }
    PosLevel& operator[](std::size_t i) { return data()[i]; }
    const PosLevel& operator[](std::size_t i) const { return data()[i]; }
    PosLevel& front() { return data()[0]; }
    const PosLevel& front() const { return data()[0]; }
    PosLevel& back() { return data()[size_ - 1]; }
    const PosLevel& back() const { return data()[size_ - 1]; }

    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    void push_back(const PosLevel& level) {
        if (size_ == capacity_) {
            const PosLevel copy = level;  // `level` may live in this storage
            grow(std::size_t{capacity_} * 2);
            data()[size_++] = copy;
            return;
        }
        data()[size_++] = level;
    }

    friend std::strong_ordering operator<=>(const PosLevels& a, const PosLevels& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const PosLevels& a, const PosLevels& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    bool on_heap() const { return capacity_ > 1; }
    void assign(const PosLevel* from, std::size_t n) {
        reserve(n);
        std::copy(from, from + n, data());
        size_ = static_cast<std::uint32_t>(n);
    }
    void grow(std::size_t n) {
        auto* fresh = new PosLevel[n];
        std::copy(begin(), end(), fresh);
        release();
        heap_ = fresh;
        capacity_ = static_cast<std::uint32_t>(n);
    }
    void release() {
        if (on_heap()) delete[] heap_;
        capacity_ = 1;
    }
    void take(PosLevels& other) {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (other.on_heap()) {
            heap_ = other.heap_;
        } else {
            inline_ = other.inline_;
        }
        other.size_ = 0;
        other.capacity_ = 1;
    }

    union {
        PosLevel inline_;
        PosLevel* heap_;
    };
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 1;
};

// A dense position among siblings: a non-empty sequence of levels, compared level by level,
// a proper prefix sorting first.
struct Pos {
    PosLevels levels;

    static constexpr std::uint32_t FRESH_DIGIT = 0x80000000u;
    static constexpr std::uint32_t STEP = 0x10000u;
    static constexpr std::uint32_t TOP_DIGIT = 0xFFFFFFFFu;
    static constexpr std::uint32_t BUMP_CEILING = 0xFFFF0000u;
    static constexpr std::size_t RUN_DEPTH = 8;

    // A position strictly between the bounds (either may be absent); new levels carry `actor`.
    static EngineResult<Pos> between(const std::optional<Pos>& left, const std::optional<Pos>& right,
                                     ActorId actor);
    // Like `between`, but continues a run of positions minted by `actor` without deepening them.
    static EngineResult<Pos> after(const std::optional<Pos>& left, const std::optional<Pos>& right,
                                   ActorId actor);

    friend auto operator<=>(const Pos& a, const Pos& b) { return a.levels <=> b.levels; }
    friend bool operator==(const Pos&, const Pos&) = default;
};

// Text forms used in messages, as ActorId(42), Hlc { physical: 12, logical: 3 }, ...
std::string to_string(ActorId id);
std::string to_string(const Hlc& hlc);
std::string to_string(const OpId& id);
std::string to_string(const ElemId& id);
std::string to_string(BlockId id);
std::string to_string(const Pos& pos);

}  // namespace tovel::sync_engine
