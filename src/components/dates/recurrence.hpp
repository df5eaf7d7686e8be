#pragma once

// Recurrence rules of tasks: the English phrase grammar ("every 2 weeks on monday,
// friday until 2025-06-30"), its parsed form and its one canonical text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "components/dates/civil_date.hpp"

namespace tovel::dates {

enum class RecurrenceUnit : std::uint8_t { Day, Week, Month, Year };

// A set of ISO weekdays (1 Monday .. 7 Sunday); bit (weekday - 1) marks a member.
class WeekdaySet {
public:
    constexpr WeekdaySet() = default;
    static constexpr WeekdaySet from_bits(std::uint8_t bits) { return WeekdaySet(bits & 0x7F); }

    constexpr std::uint8_t bits() const { return bits_; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr bool contains(int weekday) const {
        return weekday >= 1 && weekday <= 7 && (bits_ >> (weekday - 1) & 1) != 0;
    }
    // Weekdays outside 1..7 are ignored.
    constexpr void insert(int weekday) {
        if (weekday >= 1 && weekday <= 7) bits_ = static_cast<std::uint8_t>(bits_ | 1u << (weekday - 1));
    }
    // The first member in week order, 0 when the set is empty.
    constexpr int first() const {
        for (int w = 1; w <= 7; ++w) {
            if (contains(w)) return w;
        }
        return 0;
    }

    friend constexpr bool operator==(WeekdaySet, WeekdaySet) = default;

private:
    constexpr explicit WeekdaySet(std::uint8_t bits) : bits_(bits) {}
    std::uint8_t bits_ = 0;
};

// Alternatives of the variants below. They live at namespace scope so that their
// member initialisers are usable inside the enclosing types; use them through the
// nested names (`MonthDaySpec::Day`, `Cadence::Weekdays`, `RuleBound::Until`...).
namespace detail {
struct MonthDayNth {  // the n-th (1..31); a shorter month uses its last day
    std::uint8_t n = 1;
    friend constexpr bool operator==(MonthDayNth, MonthDayNth) = default;
};
struct MonthLastDay {
    friend constexpr bool operator==(MonthLastDay, MonthLastDay) = default;
};
struct MonthLastWeekday {  // ISO weekday 1..7
    std::uint8_t weekday = 1;
    friend constexpr bool operator==(MonthLastWeekday, MonthLastWeekday) = default;
};
}  // namespace detail

// The day part of a monthly rule.
struct MonthDaySpec {
    using Day = detail::MonthDayNth;
    using LastDay = detail::MonthLastDay;
    using LastWeekday = detail::MonthLastWeekday;

    std::variant<Day, LastDay, LastWeekday> value;
    friend bool operator==(const MonthDaySpec&, const MonthDaySpec&) = default;
};

namespace detail {
struct BareCadence {
    std::uint16_t count = 1;
    RecurrenceUnit unit = RecurrenceUnit::Day;
    friend constexpr bool operator==(BareCadence, BareCadence) = default;
};
struct WeekdaysCadence {  // counts in weeks; never empty
    std::uint16_t count = 1;
    WeekdaySet days;
    friend constexpr bool operator==(WeekdaysCadence, WeekdaysCadence) = default;
};
struct MonthlyCadence {  // counts in months
    std::uint16_t count = 1;
    MonthDaySpec day;
    friend bool operator==(const MonthlyCadence&, const MonthlyCadence&) = default;
};
struct YeardayCadence {  // counts in years; day 1 to the month's maximum (February 29)
    std::uint16_t count = 1;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    friend constexpr bool operator==(YeardayCadence, YeardayCadence) = default;
};
struct TimesBound {  // occurrences still to come, the current one included
    std::uint16_t n = 1;
    friend constexpr bool operator==(TimesBound, TimesBound) = default;
};
struct UntilBound {  // the last day on which an occurrence may fall
    CivilDate date;
    friend constexpr bool operator==(UntilBound, UntilBound) = default;
};
}  // namespace detail

// How often and on which days a task recurs. Every variant's count is 1..9999.
struct Cadence {
    using Bare = detail::BareCadence;
    using Weekdays = detail::WeekdaysCadence;
    using Monthly = detail::MonthlyCadence;
    using Yearday = detail::YeardayCadence;

    std::variant<Bare, Weekdays, Monthly, Yearday> value;

    std::uint16_t count() const;
    // The unit the count is in: a weekday cadence counts weeks, and so on.
    RecurrenceUnit unit() const;
    friend bool operator==(const Cadence&, const Cadence&) = default;
};

// When a recurrence ends: after n more occurrences, after a last day, or never (monostate).
struct RuleBound {
    using Times = detail::TimesBound;
    using Until = detail::UntilBound;

    std::variant<std::monostate, Times, Until> value;
    friend bool operator==(const RuleBound&, const RuleBound&) = default;
};

struct RecurrenceRule {
    Cadence cadence;
    bool when_done = false;  // count from the completion day, not the task's own date
    RuleBound bound;
    friend bool operator==(const RecurrenceRule&, const RecurrenceRule&) = default;
};

// Largest day a yearly rule may name in each month (February 29 in every year).
int yearday_month_maximum(int month);

// ---- Parsing ----

// The rule of a text, or none when the text is not a rule (no reason is given).
std::optional<RecurrenceRule> parse_recurrence_rule(std::string_view text);

// Helpers of the parser, each on one already-lowercased token.
int parse_weekday_name(std::string_view token);                      // 1..7, else 0
std::optional<int> parse_month_name(std::string_view token);         // 1..12
std::optional<std::uint32_t> parse_plain_number(std::string_view token);
std::optional<int> parse_ordinal_day(std::string_view token, int max);

// A cursor over the tokens of a rule text.
class RuleTokens {
public:
    explicit RuleTokens(std::span<const std::string_view> tokens) : tokens_(tokens) {}

    std::optional<std::string_view> peek() const;
    std::optional<std::string_view> next();
    // Consumes the next token only when it equals the keyword exactly.
    bool eat(std::string_view keyword);
    bool at_end() const { return pos_ >= tokens_.size(); }

private:
    std::span<const std::string_view> tokens_;
    std::size_t pos_ = 0;
};

// The day part of a monthly rule, read after "on the".
std::optional<MonthDaySpec> parse_month_day_spec(RuleTokens& tokens);

// ---- Canonical text ----

// Where a rule's text goes; `write` answers false when the text could not be taken.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view text) override {
        out_.append(text);
        return true;
    }

private:
    std::string& out_;
};

// Writes the rule's canonical text; false when the sink failed (writing stops there).
bool describe_recurrence_rule(const RecurrenceRule& rule, TextSink& sink);
std::string rule_to_text(const RecurrenceRule& rule);

std::string_view weekday_name(int weekday);  // "monday".."sunday", "" outside 1..7
std::string_view month_name(int month);      // "january".."december", "" outside 1..12

}  // namespace tovel::dates
