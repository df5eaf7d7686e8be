// The reader of relay replies, as one table over a small sample record.
#include <gtest/gtest.h>

#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync::wire {
namespace {

enum class Colour : std::uint8_t { Red, Blue };
constexpr std::array<EnumName<Colour>, 2> kColours{{{"red", Colour::Red}, {"blue", Colour::Blue}}};

// A required id, an optional id, a defaulted byte array, an enumeration and a count, in that order.
struct Sample {
  std::array<std::uint8_t, 16> id{};
  std::optional<std::array<std::uint8_t, 16>> other;
  std::vector<std::uint8_t> data{9};
  Colour colour = Colour::Red;
  std::uint64_t count = 0;
};

Status read_sample(std::string_view body, Sample& s) {
  const Field fields[] = {
      {"id", Presence::Required, fixed_bytes(s.id)},
      {"other", Presence::Optional, optional(s.other, [](auto& v) { return fixed_bytes(v); })},
      {"data", Presence::Defaulted, bytes(s.data)},
      {"colour", Presence::Defaulted, enumeration(s.colour, kColours)},
      {"count", Presence::Defaulted, u64(s.count)},
  };
  return read_body(body, fields);
}

const std::string kId = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
const std::string k15 = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]";
const std::string k17 = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";

// What a sample came to, as one comparable text.
std::string shown(const Sample& s) {
  std::string out = std::to_string(s.id[15]) + (s.other ? " other" + std::to_string((*s.other)[1]) : " -") + " data";
  for (auto b : s.data) out += ":" + std::to_string(b);
  out += s.colour == Colour::Blue ? " blue" : " red";
  return out + " " + std::to_string(s.count);
}

TEST(WireReader, SampleRecordTable) {
  struct Case {
    std::string body;
    std::string expected;  // "refused" for a failed read
  };
  const std::string id = R"({"id":)" + kId;
  const Case cases[] = {
      {id + "}", "255 - data:9 red 0"},
      {R"({"colour":"blue","data":[1,2],"other":)" + kId + R"(,"id":)" + kId + "}", "255 other1 data:1:2 blue 0"},
      {id + R"(,"colour":{"blue":null}})", "255 - data:9 blue 0"},
      {R"({"x":{"y":[1,{"z":null}]},"id":)" + kId + R"(,"w":-1.5,"other":null})", "255 - data:9 red 0"},
      {"[" + kId + "]", "255 - data:9 red 0"},
      {"[" + kId + ",null,[7],\"blue\",5]", "255 - data:7 blue 5"},
      {"[" + kId + "," + kId + "]", "255 other1 data:9 red 0"},
      {id + "} \n\t", "255 - data:9 red 0"},
      {id + R"(,"count":18446744073709551615})", "255 - data:9 red 18446744073709551615"},
      // Refused.
      {id + R"(,"id":)" + kId + "}", "refused"},
      {id + R"(,"x":1,"x":2})", "refused"},
      {R"({"other":)" + kId + "}", "refused"},
      {R"({"id":)" + k15 + "}", "refused"},
      {R"({"id":)" + k17 + "}", "refused"},
      {id + R"(,"other":)" + k15 + "}", "refused"},
      {id + R"(,"data":[256]})", "refused"},
      {id + R"(,"count":-1})", "refused"},
      {id + R"(,"count":1.5})", "refused"},
      {id + R"(,"count":18446744073709551616})", "refused"},
      {id + R"(,"data":null})", "refused"},
      {R"({"id":null})", "refused"},
      {id + R"(,"colour":"green"})", "refused"},
      {id + R"(,"colour":{"green":null}})", "refused"},
      {id + R"(,"colour":{"blue":1}})", "refused"},
      {id + R"(,"colour":{"blue":null,"red":null}})", "refused"},
      {"[]", "refused"},
      {"[" + kId + ",null,[],\"red\",0,1]", "refused"},
      {id + "}x", "refused"},
      {id + "},", "refused"},
      {R"("id")", "refused"},
      {"", "refused"},
  };
  for (const Case& c : cases) {
    Sample s;
    const Status status = read_sample(c.body, s);
    EXPECT_EQ(status ? shown(s) : "refused", c.expected) << c.body;
  }
}

TEST(WireReader, VersionVectorsKeepTheLastRepeatedActorAndNothingElseRepeats) {
  struct Holder {
    std::map<std::uint64_t, std::uint64_t> vv;
    std::uint64_t n = 0;
  };
  const auto read = [](std::string_view body, Holder& h) {
    const Field inner[] = {{"n", Presence::Defaulted, u64(h.n)}};
    const Field fields[] = {
        {"vv", Presence::Required, version_vector(h.vv)},
        {"inner", Presence::Defaulted, [&inner](const json::Value& v, Context& c) { return read_record(v, inner, c); }},
    };
    return read_body(body, fields);
  };
  Holder h;
  ASSERT_TRUE(read(R"({"vv":{"10":3,"2":7,"10":4},"inner":{"n":1}})", h));
  EXPECT_EQ(h.vv, (std::map<std::uint64_t, std::uint64_t>{{2, 7}, {10, 4}}));
  EXPECT_EQ(h.n, 1u);
  for (const char* refused : {R"({"vv":{},"inner":{"n":1,"n":2}})", R"({"vv":{"x":1}})", R"({"vv":{"-1":1}})",
                              R"({"vv":{"1":-1}})", R"({"vv":[]})", R"({"vv":{},"skipped":{"a":1,"a":2}})"}) {
    Holder other;
    EXPECT_FALSE(read(refused, other)) << refused;
  }
  // Without the option the kernel's reader still refuses every repeat.
  EXPECT_FALSE(json::parse(R"({"vv":{"1":1,"1":2}})"));
}

TEST(WireReader, KeySourceThroughTheStoreType) {
  const auto read = [](std::string_view body) -> std::string {
    std::optional<KeySource> source;
    std::uint64_t n = 0;
    const Field fields[] = {{"n", Presence::Required, u64(n)},
                            {"key_source", Presence::Optional, optional(source, [](auto& v) { return key_source(v); })}};
    if (!read_body(body, fields)) return "refused";
    return source ? std::string(key_source_label(*source)) : "none";
  };
  EXPECT_EQ(read(R"({"n":1,"key_source":"derived"})"), "derived");
  EXPECT_EQ(read(R"({"n":1,"key_source":null})"), "none");
  EXPECT_EQ(read(R"({"n":1})"), "none");
  EXPECT_EQ(read(R"({"n":1,"key_source":"Derived"})"), "refused");
  EXPECT_EQ(read(R"({"n":1,"key_source":"other"})"), "refused");
}

TEST(WireReader, EveryFailureIsTheUnreadableReply) {
  std::uint64_t n = 0;
  const Field fields[] = {{"n", Presence::Required, u64(n)}};
  ASSERT_TRUE(read_reply(R"({"n":4})", fields));
  EXPECT_EQ(n, 4u);
  const auto refused = read_reply(R"({"n":"4"})", fields);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("couldn't be read"), std::string::npos);
}

}  // namespace
}  // namespace tovel::sync::wire
