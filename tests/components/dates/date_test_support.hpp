#pragma once

#include <ostream>
#include <stdexcept>

#include "components/dates/civil_date.hpp"
#include "components/dates/occurrence.hpp"

namespace tovel::dates {

inline void PrintTo(const CivilDate& date, std::ostream* os) {
    *os << date.year << '-' << int{date.month} << '-' << int{date.day};
}

inline void PrintTo(OccurrenceRefusal refusal, std::ostream* os) { *os << occurrence_refusal_name(refusal); }

}  // namespace tovel::dates

namespace tovel::dates::testing {

// A valid date from "YYYY-MM-DD"; throws on a typo in a test table.
inline CivilDate D(std::string_view text) {
    const auto date = parse_iso_date(text);
    if (!date) throw std::invalid_argument("bad test date");
    return *date;
}

}  // namespace tovel::dates::testing
