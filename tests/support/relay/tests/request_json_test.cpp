// The relay's request reader against kernel/json's strict parse: every body either reads to the
// same value under both or is refused by both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/relay/request_json.hpp"

namespace tovel::test_relay {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// An object of `members` keys k0, k1, …, with `repeat` (when set) added again at the end.
std::string wide_object(std::size_t members, const char* repeat) {
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  if (repeat) out += std::string(",\"") + repeat + "\":true";
  return out + "}";
}

TEST(RequestJson, ReadsWhatTheStrictParseReadsAndRefusesWhatItRefuses) {
  const std::vector<std::string> bodies = {
      // Read by both.
      R"({"vault":[1,2,3],"mode":"poll","after":7,"pages":[{"page":[0,255],"report":{"1":20,"2":3}}]})",
      R"( {"b":1,"a":{"y":[],"x":{}},"c":null} )",
      R"({"n":[-1,0,18446744073709551615,18446744073709551616,1.5,2e3,-0.0],"t":true,"f":false})",
      R"({"s":"quote \" slash \\ \u00e9 \ud83d\ude00 tab\t","":"empty key"})",
      R"([{"a":1},{"a":2},{"a":1}])",
      R"({"a":{"k":1},"b":{"k":2}})",
      "\"text\"", "12", "null", "[]", "{}",
      nested(128),
      wide_object(15, nullptr), wide_object(16, nullptr), wide_object(40, nullptr),
      // Refused by both.
      "", "   ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1] [2]", "{} x", "nul", "tru",
      "[01]", "[1.]", "[.5]", "[-]", "[+1]", "[NaN]", "\"unterminated", "\"bad \\x escape\"",
      std::string("\"raw\ncontrol\""), std::string("[1]\0[2]", 7), std::string("\0", 1),
      "\"\xff\xfe\"",
      R"({"a":1,"a":1})", R"({"a":1,"b":2,"a":3})", R"({"pages":[{"page":[1],"report":{"1":2,"1":3}}]})",
      nested(129),
      wide_object(15, "k3"), wide_object(16, "k0"), wide_object(16, "k15"), wide_object(40, "k39"),
      wide_object(40, "k7"),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size() > 120 ? body.substr(0, 120) + "…" : body);
    const auto strict = json::parse(body);
    const auto read = read_request_json(body);
    ASSERT_EQ(read.has_value(), strict.has_value());
    if (!strict) continue;
    EXPECT_EQ(*read, *strict);
    // The same members in the same places, and each number of the same kind.
    EXPECT_EQ(read->dump(), strict->dump());
  }
}

TEST(RequestJson, KeepsEachNumbersKindAndTheMembersOrder) {
  const auto read = read_request_json(R"({"z":1,"y":-1,"x":1.0,"w":18446744073709551616,"v":"1"})");
  ASSERT_TRUE(read);
  std::vector<std::string> keys;
  for (auto it = read->begin(); it != read->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "y", "x", "w", "v"}));
  EXPECT_TRUE((*read)["z"].is_number_unsigned());
  EXPECT_TRUE((*read)["y"].is_number_integer() && !(*read)["y"].is_number_unsigned());
  EXPECT_TRUE((*read)["x"].is_number_float());
  EXPECT_TRUE((*read)["w"].is_number_float());
  EXPECT_TRUE((*read)["v"].is_string());
}

}  // namespace
}  // namespace tovel::test_relay
