// Parsing rule texts and computing next occurrences: both run for every
// recurring task the agenda projects, so they must stay cheap.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "components/dates/civil_date.hpp"
#include "components/dates/occurrence.hpp"
#include "components/dates/recurrence.hpp"

namespace {

using namespace tovel::dates;

constexpr std::array<std::string_view, 8> kRules = {
    "every day",
    "every 3 days",
    "every 2 weeks on monday, friday until 2025-06-30",
    "Every 1 Weeks on Friday,monday FOR 5 times",
    "every month on the last day when done",
    "every 3 months on the last sunday",
    "every year on february 29",
    "every month",
};

void BM_ParseRule(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_recurrence_rule(kRules[i++ % kRules.size()]));
    }
}
BENCHMARK(BM_ParseRule);

void BM_RuleToText(benchmark::State& state) {
    std::array<RecurrenceRule, kRules.size()> rules;
    for (std::size_t k = 0; k < kRules.size(); ++k) rules[k] = *parse_recurrence_rule(kRules[k]);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rule_to_text(rules[i++ % rules.size()]));
    }
}
BENCHMARK(BM_RuleToText);

// The effective day lies far from the task date so that a search walking
// occurrence by occurrence would show up here.
void BM_NextOccurrence(benchmark::State& state) {
    const auto scheduled = parse_iso_date("2001-03-31");
    const auto due = parse_iso_date("2001-04-02");
    const auto effective = parse_iso_date("2024-07-15");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(next_occurrence(kRules[i++ % kRules.size()], scheduled, due, effective, false));
    }
}
BENCHMARK(BM_NextOccurrence);

void BM_DayNumberRoundTrip(benchmark::State& state) {
    std::int64_t day = -719528;
    for (auto _ : state) {
        const CivilDate date = civil_date_from_days(day);
        benchmark::DoNotOptimize(days_from_civil_date(date));
        day = day >= 2932896 ? -719528 : day + 7919;
    }
}
BENCHMARK(BM_DayNumberRoundTrip);

}  // namespace
