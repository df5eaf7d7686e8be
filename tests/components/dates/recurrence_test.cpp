/*
 * Checks that recurrence rules survive the trip between text and RecurrenceRule in both
 * directions. Fixed tables pin which texts parse, which are refused and what canonical wording
 * comes back, while smaller tests look at the parsed values, the token helpers and the writing
 * side through a sink that fails. Two seeded random tests then widen this: one starts from
 * generated rules and goes through text, the other starts from shuffled words and follows up only
 * what the parser accepts. Nearly everything rests on rule equality, so a field left out of that
 * comparison would go unchecked here.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "components/dates/recurrence.hpp"
#include "date_test_support.hpp"

namespace tovel::dates {
namespace {

using testing::D;

// Fills in the defaults, not when-done and no bound, so comparing a parse result with it also
// proves that the parser set neither.
RecurrenceRule bare(std::uint16_t count, RecurrenceUnit unit) {
    return RecurrenceRule{Cadence{Cadence::Bare{count, unit}}, false, {}};
}

// Accepted texts and the canonical text each describes as.
TEST(RecurrenceParse, AcceptedTextsDescribeCanonically) {
    struct Case {
        std::string_view text;
        std::string_view canonical;
    };
    // Canonical text is lowercase, drops a count of 1, and sorts and deduplicates weekdays from
    // Monday. So "every 1 Weeks on Friday,monday FOR 1 times" becomes "every week on monday,
    // friday for 1 time". Input is looser than output: singular and plural are interchangeable,
    // leading zeros are dropped, and a day's ordinal suffix may be missing or wrong, as in "2rd".
    const Case cases[] = {
        {"every day", "every day"},
        {"every 1 days", "every day"},
        {"EVERY DAYS", "every day"},
        {" \t every \t day  ", "every day"},
        {"every 9999 years", "every 9999 years"},
        {"every 007 days", "every 7 days"},
        {"every 3 day", "every 3 days"},
        {"every 1 weeks", "every week"},
        {"Every 1 Weeks on Friday,monday FOR 1 times", "every week on monday, friday for 1 time"},
        {"every week on monday, wednesday", "every week on monday, wednesday"},
        {"every week on monday,wednesday", "every week on monday, wednesday"},
        {"every week on wednesday, monday, monday", "every week on monday, wednesday"},
        {"every week on sunday, saturday,friday, thursday,wednesday,tuesday, monday",
         "every week on monday, tuesday, wednesday, thursday, friday, saturday, sunday"},
        {"every 2 weeks on monday, friday until 2025-06-30",
         "every 2 weeks on monday, friday until 2025-06-30"},
        {"every month on the 2th", "every month on the 2nd"},
        {"every month on the 31st", "every month on the 31st"},
        {"every month on the 5", "every month on the 5th"},
        {"every month on the 1th", "every month on the 1st"},
        {"every month on the 23th", "every month on the 23rd"},
        {"every month on the 2rd", "every month on the 2nd"},
        {"every month on the last day when done", "every month on the last day when done"},
        {"every 3 months on the last sunday", "every 3 months on the last sunday"},
        {"every year on march 05", "every year on march 5"},
        {"every year on march 1st", "every year on march 1"},
        {"every year on february 29", "every year on february 29"},
        {"every 2 years on December 31ST", "every 2 years on december 31"},
        {"every day when done for 3 times", "every day when done for 3 times"},
        {"every day for 1 times", "every day for 1 time"},
        {"every 2 days for 3 time", "every 2 days for 3 times"},
        {"every day for 0009999 times", "every day for 9999 times"},
        {"every day until 0999-01-01", "every day until 0999-01-01"},
        {"every month", "every month"},
        {"every 12 months", "every 12 months"},
        {"every year when done until 2030-01-01", "every year when done until 2030-01-01"},
    };
    for (const auto& c : cases) {
        const auto rule = parse_recurrence_rule(c.text);
        // Has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(rule) << c.text;
        EXPECT_EQ(rule_to_text(*rule), c.canonical) << c.text;
        // The canonical text reads back as the same rule.
        EXPECT_EQ(parse_recurrence_rule(c.canonical), rule) << c.text;
    }
}

TEST(RecurrenceParse, RefusedTexts) {
    // Many entries sit one step away from an accepted text. Counts run from 1 to 9999, "when done"
    // comes before the bound, and a rule has at most one bound. A blank may follow a comma but not
    // precede it, and blanks are spaces or tabs, not newlines or non-breaking spaces. The literals
    // after \xC2\xA0 are split because "d" and "f" are hex digits and would otherwise be read as
    // part of the escape.
    const std::string_view texts[] = {
        "",
        "every",
        "every 3",
        "every fortnight",
        "every 0 days",
        "every 10000 days",
        "every 99999999999 days",
        "every +2 days",
        "every two days",
        "every 2nd day",
        "each day",
        "day",
        "every day on monday",
        "every 3 days on the 1st",
        "every week on",
        "every week monday",
        "every week on monday,",
        "every week on monday wednesday",
        "every week on mon",
        "every week on monday,,friday",
        "every week on monday, , friday",
        "every week on ,monday",
        "every week on monday ,wednesday",
        "every week on monday, until 2024-01-01",
        "every month on the 0th",
        "every month on the 32nd",
        "every month on 5",
        "every month on the",
        "every month on the last",
        "every month on the last weekday",
        "every month on the th",
        "every month on the 5xx",
        "every month on the -5th",
        "every year on february 30",
        "every year on april 31",
        "every year on feb 1",
        "every year on march",
        "every year on 1 march",
        "every year on the march 1",
        "every day when",
        "every day when finished",
        "every day for 3 times when done",
        "every day until 2024-01-01 when done",
        "every day until 2024-02-30",
        "every day until 2024-2-3",
        "every day until",
        "every day for 0 times",
        "every day for 10000 times",
        "every day for 5",
        "every day for times",
        "every day for 3 times until 2024-01-01",
        "every day until 2024-01-01 for 3 times",
        "every day today",
        "every\nday",
        "every day\n",
        "every\xC2\xA0" "day",
        "every week on monday,\xC2\xA0" "friday",
        "every day,",
    };
    for (const auto text : texts) {
        EXPECT_FALSE(parse_recurrence_rule(text)) << text;
    }
}

// Looks at the stored values, since a parser and a describer that shared the same mistake could
// still agree on the text.
TEST(RecurrenceParse, ParsedStructure) {
    EXPECT_EQ(parse_recurrence_rule("every 1 days"), bare(1, RecurrenceUnit::Day));
    EXPECT_EQ(parse_recurrence_rule("every 9999 years"), bare(9999, RecurrenceUnit::Year));
    EXPECT_EQ(parse_recurrence_rule("every month on the 31st")->cadence,
              (Cadence{Cadence::Monthly{1, MonthDaySpec{MonthDaySpec::Day{31}}}}));
    EXPECT_EQ(parse_recurrence_rule("every month on the last sunday")->cadence,
              (Cadence{Cadence::Monthly{1, MonthDaySpec{MonthDaySpec::LastWeekday{7}}}}));
    // The first 2 is the year count and the second is the month, so swapping the two fields would
    // go unnoticed in this case.
    EXPECT_EQ(parse_recurrence_rule("every 2 years on february 29")->cadence,
              (Cadence{Cadence::Yearday{2, 2, 29}}));

    const auto weekly = parse_recurrence_rule("every 2 weeks on friday, monday when done for 4 times");
    ASSERT_TRUE(weekly);
    // Bit 0 is Monday, so weekday n sits at bit n - 1: Monday (1) sets bit 0 and Friday (5) sets
    // bit 4, giving 0b0010001.
    EXPECT_EQ(weekly->cadence, (Cadence{Cadence::Weekdays{2, WeekdaySet::from_bits(0b0010001)}}));
    EXPECT_TRUE(weekly->when_done);
    EXPECT_EQ(weekly->bound, (RuleBound{RuleBound::Times{4}}));

    const auto until = parse_recurrence_rule("every day until 0999-01-01");
    ASSERT_TRUE(until);
    EXPECT_EQ(until->bound, (RuleBound{RuleBound::Until{D("0999-01-01")}}));
    EXPECT_FALSE(until->when_done);
}

TEST(RecurrenceTokens, HelperOperations) {
    // Weekdays count from Monday as 1 to Sunday as 7, which leaves 0 free to mean that no name
    // matched.
    EXPECT_EQ(parse_weekday_name("sunday"), 7);
    EXPECT_EQ(parse_weekday_name("Monday"), 0);  // tokens arrive lowercased
    EXPECT_EQ(parse_weekday_name("tue"), 0);
    EXPECT_EQ(parse_month_name("may"), 5);
    EXPECT_FALSE(parse_month_name("sept"));
    // The largest 32-bit unsigned value must parse and the next one must be refused, not wrap
    // round to 0.
    EXPECT_EQ(parse_plain_number("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_plain_number("4294967296"));
    EXPECT_FALSE(parse_plain_number("-1"));
    EXPECT_FALSE(parse_plain_number(""));
    // Zero is a valid number at this level, unlike the empty text above, even though a rule such
    // as "every 0 days" is refused.
    EXPECT_EQ(parse_plain_number("000"), 0u);
    // The second argument is the highest day allowed, so the same form passes at 29 and fails at
    // 30.
    EXPECT_EQ(parse_ordinal_day("29th", 29), 29);
    EXPECT_FALSE(parse_ordinal_day("30th", 29));
    EXPECT_FALSE(parse_ordinal_day("st", 31));
    EXPECT_FALSE(parse_ordinal_day("1stst", 31));  // only one suffix comes off
    EXPECT_EQ(parse_ordinal_day("1", 31), 1);

    const std::string_view words[] = {"last", "friday", "x"};
    RuleTokens tokens(words);
    // A failed eat must leave the position alone: "last" is still needed by the next call, which
    // takes "last" and "friday" and leaves "x".
    EXPECT_FALSE(tokens.eat("friday"));
    EXPECT_EQ(parse_month_day_spec(tokens), (MonthDaySpec{MonthDaySpec::LastWeekday{5}}));
    EXPECT_FALSE(tokens.at_end());
    EXPECT_TRUE(tokens.eat("x"));
    EXPECT_TRUE(tokens.at_end());
    EXPECT_FALSE(tokens.eat("x"));
}

TEST(RecurrenceDescribe, OrdinalSuffixes) {
    // 11, 12 and 13 take "th" although 1, 2 and 3 do not, while 21, 22 and 23 go back to the short
    // suffixes. The rules are built by hand, so a parser fault cannot hide a wrong suffix.
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},   {11, "11th"}, {12, "12th"},
        {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {30, "30th"}, {31, "31st"},
    };
    for (const auto& [n, suffixed] : cases) {
        const RecurrenceRule rule{Cadence{Cadence::Monthly{1, MonthDaySpec{MonthDaySpec::Day{n}}}}, false, {}};
        EXPECT_EQ(rule_to_text(rule), "every month on the " + std::string(suffixed));
    }
}

// A sink that accepts a fixed number of writes and then refuses.
class FailingSink final : public TextSink {
public:
    explicit FailingSink(int allowed) : allowed_(allowed) {}
    bool write(std::string_view text) override {
        // With allowed at 2, the calls see 2, 1 and then 0, so the third is refused. The counter
        // keeps falling below zero, so no later write gets through either.
        if (allowed_-- <= 0) return false;
        taken += text;
        return true;
    }
    // Holds accepted text only, since a refused write returns before appending.
    std::string taken;

private:
    int allowed_;
};

TEST(RecurrenceDescribe, SinkFailureIsPassedOn) {
    const auto rule = parse_recurrence_rule("every 2 weeks on monday, friday when done until 2030-01-01");
    ASSERT_TRUE(rule);
    const std::string full = rule_to_text(*rule);
    // Raises the budget by one write each round, so the failure lands on each write in turn until
    // the whole description fits.
    for (int allowed = 0;; ++allowed) {
        FailingSink sink(allowed);
        const bool ok = describe_recurrence_rule(*rule, sink);
        EXPECT_TRUE(full.starts_with(sink.taken));
        if (ok) {
            // Catches a describer that ignores a refused write and still reports success, because
            // the text taken would then be shorter than the full one.
            EXPECT_EQ(sink.taken, full);
            break;
        }
        // Ends the loop if the describer never reports success.
        ASSERT_LT(allowed, 100);
    }
}

// Must produce only rules that the parser can return, since the round-trip test treats any refusal
// as a failure. Widening a range here needs the grammar to accept the new values too.
RecurrenceRule random_rule(std::mt19937& rng) {
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Three draws in four stay within 1 to 3, so the special wording for a count of 1 comes up
    // often; the rest cover the full range.
    const auto count = static_cast<std::uint16_t>(pick(0, 3) == 0 ? pick(1, 9999) : pick(1, 3));
    RecurrenceRule rule;
    switch (pick(0, 3)) {
    case 0:
        // Picks the unit by its numeric value, so renumbering RecurrenceUnit or adding to it means
        // changing this range.
        rule.cadence.value = Cadence::Bare{count, static_cast<RecurrenceUnit>(pick(0, 3))};
        break;
    case 1:
        // Starts at 1 because an empty weekday set has no text form: "every week on" is refused.
        // 127 sets all seven bits.
        rule.cadence.value = Cadence::Weekdays{count, WeekdaySet::from_bits(static_cast<std::uint8_t>(pick(1, 127)))};
        break;
    case 2: {
        MonthDaySpec spec;
        switch (pick(0, 2)) {
        case 0: spec.value = MonthDaySpec::Day{static_cast<std::uint8_t>(pick(1, 31))}; break;
        case 1: spec.value = MonthDaySpec::LastDay{}; break;
        default: spec.value = MonthDaySpec::LastWeekday{static_cast<std::uint8_t>(pick(1, 7))}; break;
        }
        rule.cadence.value = Cadence::Monthly{count, spec};
        break;
    }
    default: {
        // The month is drawn first because it limits which days may follow.
        const int month = pick(1, 12);
        rule.cadence.value = Cadence::Yearday{count, static_cast<std::uint8_t>(month),
                                              static_cast<std::uint8_t>(pick(1, yearday_month_maximum(month)))};
        break;
    }
    }
    rule.when_done = pick(0, 1) == 1;
    switch (pick(0, 2)) {
    // Leaves the default bound, meaning the rule has no end.
    case 0: break;
    case 1: rule.bound.value = RuleBound::Times{static_cast<std::uint16_t>(pick(1, 9999))}; break;
    default: rule.bound.value = RuleBound::Until{civil_date_from_days(pick(-719528, 2932896))}; break;
    }
    return rule;
}

TEST(RecurrenceRoundTrip, GeneratedRulesReadBackFromTheirText) {
    // The fixed seed makes a failure repeatable with the same standard library;
    // uniform_int_distribution may give other values under another one.
    std::mt19937 rng(20240531);
    for (int i = 0; i < 5000; ++i) {
        const RecurrenceRule rule = random_rule(rng);
        const std::string text = rule_to_text(rule);
        const auto parsed = parse_recurrence_rule(text);
        ASSERT_TRUE(parsed) << text;
        ASSERT_EQ(*parsed, rule) << text;
    }
}

// Texts built from the grammar's own words in random order, random case and
// random separators: the parser must never misbehave, and whatever it accepts
// must describe as a canonical text that reads back as the same rule.
TEST(RecurrenceRoundTrip, RandomWordSoupIsStable) {
    // Some words carry commas, so list punctuation gets shuffled too, and impossible values such
    // as "10000" and "2023-02-29" sit beside valid ones.
    const std::vector<std::string> words = {
        "every", "Every", "1",     "2",     "0",       "31",    "10000",  "day",   "days",  "week",
        "weeks", "month", "years", "on",    "the",     "last",  "monday", "friday,", ",sunday", "monday,friday",
        "2nd",   "31st",  "29",    "february", "april", "when", "done",   "until", "for",   "time",
        "times", "2024-02-29", "2023-02-29", "3", "day,", "th",
    };
    const std::string separators[] = {" ", "  ", "\t", " \t"};
    std::mt19937 rng(7);
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        // Each text begins with the required first word, as otherwise far fewer would get past the
        // start of the grammar.
        std::string text = "every";
        const int n = std::uniform_int_distribution<int>(0, 7)(rng);
        for (int k = 0; k < n; ++k) {
            text += separators[rng() % 4];
            text += words[rng() % words.size()];
        }
        const auto rule = parse_recurrence_rule(text);
        // A refusal is a fine outcome here; only accepted texts have anything further to prove.
        if (!rule) continue;
        ++accepted;
        const std::string canonical = rule_to_text(*rule);
        // Since rule holds a value, equality also proves that the canonical text parsed, which the
        // dereference on the next line depends on.
        ASSERT_EQ(parse_recurrence_rule(canonical), rule) << text;
        // Describing must settle after one pass: canonical text, parsed and described again, gives
        // the same text.
        ASSERT_EQ(rule_to_text(*parse_recurrence_rule(canonical)), canonical) << text;
    }
    // The soup must actually reach the accepting paths for this to mean anything.
    EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace tovel::dates
