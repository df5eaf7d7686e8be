/*
 * Checks the exact text that write_json_text produces, first for single doubles and then for a
 * nested value with indent 0 and 2. Finite doubles are also parsed back and must give the same
 * number.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "features/session/session_json.hpp"

namespace tovel::session {
namespace {

using json::Value;

TEST(SessionWriter, DoublesTakeTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},        {0.1, "0.1"},   {12.5, "12.5"}, {123456789.0, "123456789.0"},
      {1e21, "1e+21"},      {2.5e-8, "2.5e-08"}, {-0.0, "-0.0"}, {1.0 / 3.0, "0.3333333333333333"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = write_json_text(Value(c.value), 2);
    EXPECT_EQ(text, c.text) << c.value;
    // NaN and infinity are written as null, so there is no number to read back. For -0.0 the text
    // comparison alone guards the sign, since -0.0 == 0.0 holds.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::parse(text)->get<double>(), c.value) << text;
    }
  }
}

TEST(SessionWriter, IndentedAndCompactForms) {
  const Value value = Value{{"a", Value::array({1, -2, "x\n"})}, {"b", Value::object()}, {"c", Value::array()},
                            {"d", Value{{"e", nullptr}, {"f", true}}}};
  EXPECT_EQ(write_json_text(value, 0), R"({"a":[1,-2,"x\n"],"b":{},"c":[],"d":{"e":null,"f":true}})");
  EXPECT_EQ(write_json_text(value, 2),
            "{\n  \"a\": [\n    1,\n    -2,\n    \"x\\n\"\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null,\n"
            "    \"f\": true\n  }\n}");
}

}  // namespace
}  // namespace tovel::session
