/*
 * Reads recurrence rules from text and writes them back in one canonical form. Parsing lowercases
 * the text, cuts it at blanks and consumes the tokens from left to right: every, an optional
 * count, a unit, an optional day part, an optional when done and an optional bound. Anything
 * unexpected, including leftover words, refuses the whole rule. Writing follows the same order, so
 * its output for a parsed rule reads back through the parser. The small name and number helpers
 * serve both directions or the parser alone and expect lowercase tokens.
 */
#include "components/dates/recurrence.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tovel::dates {
namespace {

// Applies to the period and to the number of times alike, and fits std::uint16_t, in which both
// are kept.
constexpr std::uint32_t kMaxCount = 9999;

// Position plus one is the ISO weekday number, so Monday must stay first.
constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
// February allows 29 so that a yearly rule can name the leap day; the date search lowers it in
// common years.
constexpr std::array<int, 12> kYeardayMaxima = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Joins several lambdas into one visitor for std::visit. An alternative without a matching lambda
// is a compile error, which shows every place to extend when a variant grows.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

bool all_digits(std::string_view token) {
    // An empty token is no number; without this test the loop would accept it.
    if (token.empty()) return false;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint16_t> parse_count(std::string_view token) {
    const auto n = parse_plain_number(token);
    // The upper limit is tested on the 32-bit value, before the cast could wrap it.
    if (!n || *n < 1 || *n > kMaxCount) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

std::optional<RecurrenceUnit> parse_unit(std::string_view token) {
    // Singular and plural are taken with any count, so every 2 week parses; the writer then puts
    // the right form.
    if (token == "day" || token == "days") return RecurrenceUnit::Day;
    if (token == "week" || token == "weeks") return RecurrenceUnit::Week;
    if (token == "month" || token == "months") return RecurrenceUnit::Month;
    if (token == "year" || token == "years") return RecurrenceUnit::Year;
    return std::nullopt;
}

// One or more tokens; a token ending in a comma continues the list into the next token.
std::optional<WeekdaySet> parse_weekday_list(RuleTokens& tokens) {
    WeekdaySet days;
    for (;;) {
        const auto token = tokens.next();
        // Reached with no token left when the list is empty or ends in a comma, as in every week
        // on monday, with nothing after it.
        if (!token) return std::nullopt;
        std::string_view rest = *token;
        // Both spellings of a list work: monday, friday arrives as two tokens, the first ending in
        // a comma, and monday,friday as one that the inner loop splits.
        const bool continues = rest.ends_with(',');
        if (continues) rest.remove_suffix(1);
        for (;;) {
            const std::size_t comma = rest.find(',');
            // A doubled comma leaves an empty piece here, which matches no weekday name and
            // refuses the list. Without a comma, substr takes the whole rest.
            const int weekday = parse_weekday_name(rest.substr(0, comma));
            if (weekday == 0) return std::nullopt;
            days.insert(weekday);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!continues) return days;
    }
}

std::string_view ordinal_suffix(unsigned n) {
    const unsigned last_two = n % 100;
    // 11, 12 and 13 take th despite their last digit, while 21, 22 and 23 fall through to the
    // switch.
    if (last_two >= 11 && last_two <= 13) return "th";
    switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

std::string_view unit_word(RecurrenceUnit unit, bool plural) {
    switch (unit) {
    case RecurrenceUnit::Day: return plural ? "days" : "day";
    case RecurrenceUnit::Week: return plural ? "weeks" : "week";
    case RecurrenceUnit::Month: return plural ? "months" : "month";
    case RecurrenceUnit::Year: return plural ? "years" : "year";
    }
    return "";
}

}  // namespace

std::uint16_t Cadence::count() const {
    // The generic lambda compiles only while every alternative has a count member, so a new
    // cadence kind needs one too.
    return std::visit([](const auto& c) { return c.count; }, value);
}

RecurrenceUnit Cadence::unit() const {
    return std::visit(Overloaded{
                          [](const Bare& c) { return c.unit; },
                          [](const Weekdays&) { return RecurrenceUnit::Week; },
                          [](const Monthly&) { return RecurrenceUnit::Month; },
                          [](const Yearday&) { return RecurrenceUnit::Year; },
                      },
                      value);
}

int yearday_month_maximum(int month) {
    // With 0 as the maximum, parse_ordinal_day refuses every day, so a bad month cannot let one
    // through.
    if (month < 1 || month > 12) return 0;
    return kYeardayMaxima[static_cast<std::size_t>(month - 1)];
}

std::string_view weekday_name(int weekday) {
    if (weekday < 1 || weekday > 7) return "";
    return kWeekdayNames[static_cast<std::size_t>(weekday - 1)];
}

std::string_view month_name(int month) {
    if (month < 1 || month > 12) return "";
    return kMonthNames[static_cast<std::size_t>(month - 1)];
}

int parse_weekday_name(std::string_view token) {
    // Names must match in full; a short form such as mon yields 0.
    for (std::size_t i = 0; i < kWeekdayNames.size(); ++i) {
        if (token == kWeekdayNames[i]) return static_cast<int>(i) + 1;
    }
    return 0;
}

std::optional<int> parse_month_name(std::string_view token) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        if (token == kMonthNames[i]) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_plain_number(std::string_view token) {
    if (!all_digits(token)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : token) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the value below 2^32 before the next multiplication, so
        // the 64-bit sum cannot wrap however long the token is. Leading zeros are accepted: 007 is
        // 7.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<int> parse_ordinal_day(std::string_view token, int max) {
    // The suffix is optional and is not compared with the number, so 15, 15th and 15st all give
    // 15. A token that is only a suffix becomes empty and is refused below.
    if (token.size() >= 2) {
        const std::string_view tail = token.substr(token.size() - 2);
        if (tail == "st" || tail == "nd" || tail == "rd" || tail == "th") token.remove_suffix(2);
    }
    const auto n = parse_plain_number(token);
    if (!n || *n < 1 || *n > static_cast<std::uint32_t>(max)) return std::nullopt;
    return static_cast<int>(*n);
}

std::optional<std::string_view> RuleTokens::peek() const {
    if (at_end()) return std::nullopt;
    return tokens_[pos_];
}

std::optional<std::string_view> RuleTokens::next() {
    // At the end the position stays put, so further calls keep returning none.
    auto token = peek();
    if (token) ++pos_;
    return token;
}

// Moves on only when the keyword matches. This lets the parser try an optional part and leave the
// token for the next attempt when it differs.
bool RuleTokens::eat(std::string_view keyword) {
    if (at_end() || tokens_[pos_] != keyword) return false;
    ++pos_;
    return true;
}

std::optional<MonthDaySpec> parse_month_day_spec(RuleTokens& tokens) {
    // Must be tried before the ordinal, since last is followed by a second token: day or a weekday
    // name.
    if (tokens.eat("last")) {
        const auto token = tokens.next();
        if (!token) return std::nullopt;
        if (*token == "day") return MonthDaySpec{MonthDaySpec::LastDay{}};
        const int weekday = parse_weekday_name(*token);
        if (weekday == 0) return std::nullopt;
        return MonthDaySpec{MonthDaySpec::LastWeekday{static_cast<std::uint8_t>(weekday)}};
    }
    const auto token = tokens.next();
    if (!token) return std::nullopt;
    // 31 is allowed whatever the month, because the rule names none; shorter months lower the day
    // when a date is formed.
    const auto day = parse_ordinal_day(*token, 31);
    if (!day) return std::nullopt;
    return MonthDaySpec{MonthDaySpec::Day{static_cast<std::uint8_t>(*day)}};
}

std::optional<RecurrenceRule> parse_recurrence_rule(std::string_view text) {
    // Only ASCII capitals fold; every other byte stays as it is, so a word with a
    // non-ASCII letter or a non-breaking space in it matches no keyword.
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string_view> pieces;
    const std::string_view all = lowered;
    std::size_t start = 0;
    // Runs one step past the end so that the last token is closed as well; the size test stands
    // first to keep all[i] in range. The i > start test drops the empty pieces between repeated
    // blanks. The tokens are views into lowered, which must therefore live until parsing ends.
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == ' ' || all[i] == '\t') {
            if (i > start) pieces.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    RuleTokens tokens(pieces);

    if (!tokens.eat("every")) return std::nullopt;

    std::uint16_t count = 1;
    // The count is optional, so the token is only looked at; it is consumed once it proves to be a
    // number and otherwise left for the unit.
    const auto first = tokens.peek();
    if (!first) return std::nullopt;
    if (all_digits(*first)) {
        const auto n = parse_count(*first);
        if (!n) return std::nullopt;  // "0", "10000" and overlong runs are refused, not skipped
        count = *n;
        tokens.next();
    }

    const auto unit_token = tokens.next();
    if (!unit_token) return std::nullopt;
    const auto unit = parse_unit(*unit_token);
    if (!unit) return std::nullopt;

    RecurrenceRule rule;
    // Stands unless a day part follows, which replaces it with a more specific cadence carrying
    // the same count.
    rule.cadence.value = Cadence::Bare{count, *unit};

    if (tokens.eat("on")) {
        switch (*unit) {
        case RecurrenceUnit::Day:
            // A daily rule has no day to choose, so any day part refuses it.
            return std::nullopt;
        case RecurrenceUnit::Week: {
            const auto days = parse_weekday_list(tokens);
            if (!days) return std::nullopt;
            rule.cadence.value = Cadence::Weekdays{count, *days};
            break;
        }
        case RecurrenceUnit::Month: {
            if (!tokens.eat("the")) return std::nullopt;
            const auto spec = parse_month_day_spec(tokens);
            if (!spec) return std::nullopt;
            rule.cadence.value = Cadence::Monthly{count, *spec};
            break;
        }
        case RecurrenceUnit::Year: {
            const auto month_token = tokens.next();
            if (!month_token) return std::nullopt;
            const auto month = parse_month_name(*month_token);
            if (!month) return std::nullopt;
            const auto day_token = tokens.next();
            if (!day_token) return std::nullopt;
            // The month sets the limit: february 29 is accepted, february 30 and april 31 are
            // refused.
            const auto day = parse_ordinal_day(*day_token, yearday_month_maximum(*month));
            if (!day) return std::nullopt;
            rule.cadence.value = Cadence::Yearday{count, static_cast<std::uint8_t>(*month),
                                                  static_cast<std::uint8_t>(*day)};
            break;
        }
        }
    }

    // This part has to come before the bound. In every week until 2024-05-01 when done, the last
    // two words stay unread and the check at the end refuses the rule.
    if (tokens.eat("when")) {
        if (!tokens.eat("done")) return std::nullopt;
        rule.when_done = true;
    }

    // A rule carries at most one bound: a for after an until is left over and refused.
    if (tokens.eat("until")) {
        const auto token = tokens.next();
        if (!token) return std::nullopt;
        const auto date = parse_iso_date(*token);
        if (!date) return std::nullopt;
        rule.bound.value = RuleBound::Until{*date};
    } else if (tokens.eat("for")) {
        const auto token = tokens.next();
        if (!token) return std::nullopt;
        const auto n = parse_count(*token);
        if (!n) return std::nullopt;
        if (!tokens.eat("times") && !tokens.eat("time")) return std::nullopt;
        rule.bound.value = RuleBound::Times{*n};
    }

    // Rejecting leftovers keeps a misspelt or misplaced word from being dropped silently and the
    // rule from meaning something else.
    if (!tokens.at_end()) return std::nullopt;
    return rule;
}

// Writes the canonical text piece by piece and stops at the first write that fails, so on false
// the sink may hold a partial rule. For example, Every 2 weeks on Friday,Monday for 3 times comes
// out as every 2 weeks on monday, friday for 3 times.
bool describe_recurrence_rule(const RecurrenceRule& rule, TextSink& sink) {
    const unsigned count = rule.cadence.count();
    if (!sink.write("every")) return false;
    // A count of 1 is left out, so every 1 days is written as every day.
    if (count >= 2) {
        if (!sink.write(" ") || !sink.write(std::to_string(count))) return false;
    }
    if (!sink.write(" ") || !sink.write(unit_word(rule.cadence.unit(), count != 1))) return false;

    const bool day_part_written = std::visit(
        Overloaded{
            [](const Cadence::Bare&) { return true; },
            [&sink](const Cadence::Weekdays& c) {
                if (!sink.write(" on ")) return false;
                bool first = true;
                // Walking the weekdays in ISO order makes the text independent of the order in
                // which they were typed, and names each day once.
                for (int w = 1; w <= 7; ++w) {
                    if (!c.days.contains(w)) continue;
                    if (!first && !sink.write(", ")) return false;
                    if (!sink.write(weekday_name(w))) return false;
                    first = false;
                }
                return true;
            },
            [&sink](const Cadence::Monthly& c) {
                if (!sink.write(" on the ")) return false;
                return std::visit(
                    Overloaded{
                        [&sink](MonthDaySpec::Day d) {
                            return sink.write(std::to_string(d.n)) && sink.write(ordinal_suffix(d.n));
                        },
                        [&sink](MonthDaySpec::LastDay) { return sink.write("last day"); },
                        [&sink](MonthDaySpec::LastWeekday d) {
                            return sink.write("last ") && sink.write(weekday_name(d.weekday));
                        },
                    },
                    c.day.value);
            },
            [&sink](const Cadence::Yearday& c) {
                // Unlike the monthly form, the day is written without a suffix, as in march 5;
                // parse_ordinal_day reads both.
                return sink.write(" on ") && sink.write(month_name(c.month)) && sink.write(" ") &&
                       sink.write(std::to_string(c.day));
            },
        },
        rule.cadence.value);
    if (!day_part_written) return false;

    if (rule.when_done && !sink.write(" when done")) return false;

    // std::monostate stands for a rule without a bound and writes nothing. The bound comes last,
    // as the parser expects.
    return std::visit(Overloaded{
                          [](std::monostate) { return true; },
                          [&sink](RuleBound::Times t) {
                              return sink.write(" for ") && sink.write(std::to_string(t.n)) &&
                                     sink.write(t.n == 1 ? " time" : " times");
                          },
                          [&sink](RuleBound::Until u) {
                              return sink.write(" until ") && sink.write(format_iso_date(u.date));
                          },
                      },
                      rule.bound.value);
}

std::string rule_to_text(const RecurrenceRule& rule) {
    std::string out;
    StringSink sink(out);
    if (!describe_recurrence_rule(rule, sink)) std::abort();  // a string sink cannot fail
    return out;
}

}  // namespace tovel::dates
