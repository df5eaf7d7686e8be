/*
 * Feeds literal JSON texts to parse and checks either the refusal, by kind and sometimes by exact
 * message, or the value that comes back. Accepted values are then inspected directly or handed to
 * the range-checked readers, which have refusals of their own. The last test runs the other way:
 * it writes strings as JSON, compares the bytes, and parses them again. The tests share no state,
 * so each can run alone.
 */
#include "kernel/json/strict_json.hpp"

#include <gtest/gtest.h>

namespace tovel::json {
namespace {

TEST(StrictJson, ParseRefusals) {
  // Being a plain C string, text ends at its first NUL, so inputs holding a raw NUL cannot be rows
  // here and get their own loop below.
  struct Row {
    const char* text;
    ReadErrorKind kind;
  };
  for (const Row& r : std::vector<Row>{
           {R"({"a":1,"a":2})", ReadErrorKind::DuplicateField},
           {R"({"x":[{"b":1,"c":{"d":1,"d":1}}]})", ReadErrorKind::DuplicateField},
           {R"({"a":1} {"b":2})", ReadErrorKind::Syntax},
           {R"({"a":1}x)", ReadErrorKind::Syntax},
           {"", ReadErrorKind::Syntax},
           {R"({"a":01})", ReadErrorKind::Syntax},
           {R"({"a":NaN})", ReadErrorKind::Syntax},
           {"[1,]", ReadErrorKind::Syntax},
           {"\"\xff\"", ReadErrorKind::Syntax},        // not UTF-8
           {R"("\ud800")", ReadErrorKind::Syntax},     // lone surrogate
           {"[1e400]", ReadErrorKind::Syntax},         // overflows a double
           {"// c\n1", ReadErrorKind::Syntax},         // no comments
       }) {
    auto v = parse(r.text);
    ASSERT_FALSE(v.has_value()) << r.text;
    EXPECT_EQ(v.error().kind, r.kind) << r.text << ": " << v.error().message;
  }
  // A raw NUL ends nothing: what follows it is still read, and the NUL itself is refused.
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal, so embedded and trailing NULs reach the
  // parser. Converted from a plain char pointer, the second text would be just a valid object.
  for (const std::string_view text : {"{\"a\":1}\0,\"a\":2}"sv, "{\"a\":1}\0"sv, "\"a\0b\""sv, "\0"sv, " 1\0 "sv}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text.size();
    EXPECT_EQ(v.error().kind, ReadErrorKind::Syntax) << v.error().message;
  }
  // The object takes seven bytes and the NUL is the eighth, so positions in messages count from
  // one.
  EXPECT_EQ(parse("{\"a\":1}\0"sv).error().message, "syntax error: raw NUL byte at byte 8");
  auto escaped = parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->get<std::string>(), std::string("a\0b", 3));

  auto dup = parse(R"({"kind":1,"kind":2})");
  EXPECT_EQ(dup.error().message, "duplicate field `kind`");
}

// Keys are found through an index, not the ordered object's own search: a repeated key taken where
// repeats are allowed keeps its first place and its last value, and a large object keeps every key
// in order.
TEST(StrictJson, ObjectsKeepKeyOrderAndTakeRepeatsInPlace) {
  std::vector<std::string> repeated_at;
  // Paths name the object holding the repeat, not the key. The inner x repeats first, giving /b,
  // then the root, whose path is empty; the root is listed once although both a and b repeat in
  // it.
  auto v = parse(R"({"a":1,"b":{"x":1,"y":2,"x":3},"a":[4],"c":5,"b":{"z":6}})", {.repeated_keys_at = &repeated_at});
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"a":[4],"b":{"z":6},"c":5})");
  EXPECT_EQ(repeated_at, (std::vector<std::string>{"/b", ""}));

  std::string many = "{";
  // Keys count down while values count up, so key and value always add up to 199999. An object
  // that sorted its keys would fail the loop below at once.
  for (int k = 0; k < 200'000; ++k) many += (k ? ",\"" : "\"") + std::to_string(199'999 - k) + "\":" + std::to_string(k);
  many += "}";
  auto big = parse(many);
  ASSERT_TRUE(big.has_value()) << big.error().message;
  ASSERT_EQ(big->size(), 200'000u);
  int k = 0;
  for (auto it = big->begin(); it != big->end(); ++it, ++k) {
    ASSERT_EQ(it.key(), std::to_string(199'999 - k));
    ASSERT_EQ(it.value(), k);
  }
  // Drops the closing brace and adds the key 0 again, which was the last one written, so the
  // repeat is found even at the far end of a large object.
  auto repeated_last = parse(many.substr(0, many.size() - 1) + R"(,"0":1})");
  ASSERT_FALSE(repeated_last.has_value());
  EXPECT_EQ(repeated_last.error().message, "duplicate field `0`");
}

TEST(StrictJson, DepthLimit) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(parse(deep).error().kind, ReadErrorKind::TooDeep);
  // The limit is inclusive: 200 nested arrays pass at 200 and fail at 199. The default limit must
  // stay below 200 for the check above.
  EXPECT_TRUE(parse(deep, {.max_depth = 200}).has_value());
  EXPECT_EQ(parse(deep, {.max_depth = 199}).error().kind, ReadErrorKind::TooDeep);
}

TEST(StrictJson, KeepsOrderAndNumberNatures) {
  // z is the largest unsigned 64-bit integer and stays an integer; b is one more and falls back to
  // floating point instead of being refused.
  auto v = parse(" \n{\"z\":18446744073709551615,\"a\":-1,\"m\":1.0,\"b\":18446744073709551616,\"e\":[]}\t");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "b", "e"}));
  EXPECT_TRUE((*v)["z"].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, so the second half is what shows that -1
  // is stored as signed.
  EXPECT_TRUE((*v)["a"].is_number_integer() && !(*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["m"].is_number_float());
  EXPECT_TRUE((*v)["b"].is_number_float());
}

TEST(StrictJson, RangeCheckedReaders) {
  struct Row {
    const char* text;
    // An empty optional means that this reader must refuse the text; a present 0 is an ordinary
    // expected value.
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint16_t> u16;
    ReadErrorKind refusal;  // for the readers that refuse
  };
  const std::vector<Row> rows = {
      {"0", 0, 0, 0, ReadErrorKind::InvalidValue},
      {"65535", 65535, 65535, 65535, ReadErrorKind::InvalidValue},
      {"65536", 65536, 65536, std::nullopt, ReadErrorKind::InvalidValue},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt, ReadErrorKind::InvalidValue},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt, ReadErrorKind::InvalidValue},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt, ReadErrorKind::InvalidValue},
      {"-1", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidValue},
      {"1.5", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidType},
      {"1.0", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidType},
      {"\"7\"", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidType},
      {"true", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidType},
      {"null", std::nullopt, std::nullopt, std::nullopt, ReadErrorKind::InvalidType},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = parse(r.text);
    ASSERT_TRUE(v.has_value());
    // Generic because the readers return different types. A failed ASSERT leaves just this lambda,
    // so the remaining widths are still checked for the same text.
    auto check = [&](auto got, auto want) {
      if (want) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, *want);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, r.refusal) << got.error().message;
      }
    };
    check(read_u64(*v), r.u64);
    check(read_u32(*v), r.u32);
    check(read_u16(*v), r.u16);
  }
  EXPECT_EQ(read_u32(*parse("-1")).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u64(*parse("1.5")).error().message, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), INT64_MIN);
  // One above INT64_MAX parses well as an unsigned number, so the refusal has to come from
  // read_i64.
  EXPECT_FALSE(read_i64(*parse("9223372036854775808")).has_value());
  EXPECT_FALSE(read_bool(*parse("\"true\"")).has_value());
  EXPECT_EQ(read_string(*parse("1")).error().message, "invalid type: integer `1`, expected a string");
}

TEST(StrictJson, StringWriting) {
  struct Row {
    std::string in;
    std::string out;
  };
  for (const Row& r : std::vector<Row>{
           {"plain ü “x”", "\"plain ü “x”\""},
           {"q\"b\\s/", R"("q\"b\\s/")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
           {std::string("a\0b", 3), R"("a\u0000b")"},
           {"bad \xff \xc3 end", "\"bad \xEF\xBF\xBD \xEF\xBF\xBD end\""},
           {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
       }) {
    std::string out;
    write_string(out, r.in);
    EXPECT_EQ(out, r.out);
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << out;
    // Compared with the repaired input, because invalid bytes are replaced while writing: the lone
    // \xff becomes one U+FFFD, and the three bytes of the encoded surrogate become three.
    EXPECT_EQ(back->get<std::string>(), to_valid_utf8(r.in));
  }
}

}  // namespace
}  // namespace tovel::json
