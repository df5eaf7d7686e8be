/*
 * Pins down the JSON form of a capture record and how its file is read and replaced. Text is
 * parsed into a record and records are written back, with exact strings on the writing side, so
 * member order and omitted members count as part of the format. Reading is looser than writing: it
 * takes unknown members, absent optional ones and a positional array form, and writing then gives
 * the one full form. The file tests add a size limit and the rule that a failed write leaves the
 * earlier record in place.
 */
#include "features/capture/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::capture {
namespace {

// The shortest form written: unset texts appear as null, while attachments, placement and failure
// counters are left out when there are none.
constexpr std::string_view kBare =
    R"({"id":"k3v9q0m2x7ab","url":null,"title":null,"note":null,"body":null,"bodyFormat":"text","capturedAt":null})";

// A failed write is reported but does not stop the test; the caller then compares an empty string.
std::string serialized(const CaptureRecord& r) {
  std::string out;
  EXPECT_TRUE(serialize_capture_record(r, out));
  return out;
}

TEST(CaptureRecordFormat, AnIdAloneReadsWithEveryOptionalUnsetAndWritesBackWhole) {
  // The spaces around the object are deliberate: white space on either side is accepted.
  auto r = deserialize_capture_record(R"( {"id":"k3v9q0m2x7ab"} )");
  ASSERT_TRUE(r) << r.error();
  CaptureRecord expected;
  expected.id = "k3v9q0m2x7ab";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(serialized(*r), kBare);
  // The form written reads back the same.
  EXPECT_EQ(deserialize_capture_record(kBare).value(), expected);
}

TEST(CaptureRecordFormat, EveryMemberRoundTripsInItsOrder) {
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  r.url = "https://example.org/\"q\"";
  r.title = "T\u00e9\n";
  r.note = "n";
  r.body = "b\tc";
  r.body_format = BodyFormat::Markdown;
  r.captured_at = "2025-05-14T08:00:00Z";
  r.attachments = {{"k3v9q0m2x7ab/1.jpg", "photo.jpg"}, {"k3v9q0m2x7ab/2.png", std::nullopt}};
  r.placed = Placed{"vault-1", {std::string("assets/photo.jpg"), std::nullopt}};
  // Image 1 is entered before image 0, yet the expected text has 0 first: counters are written by
  // key, not in order of insertion.
  r.decode_failures[1] = DecodeFailures{3, 10, 20, true, 1};
  r.decode_failures[0] = DecodeFailures{1, 5, 5, false, 0};
  const std::string text = serialized(r);
  EXPECT_EQ(text,
            R"({"id":"k3v9q0m2x7ab","url":"https://example.org/\"q\"","title":"T)"
            "\u00e9"
            R"(\n","note":"n","body":"b\tc","bodyFormat":"markdown","capturedAt":"2025-05-14T08:00:00Z",)"
            R"("attachments":[{"file":"k3v9q0m2x7ab/1.jpg","name":"photo.jpg"},{"file":"k3v9q0m2x7ab/2.png","name":null}],)"
            R"("placed":{"vaultId":"vault-1","assets":["assets/photo.jpg",null]},)"
            R"("decodeFailures":{"0":{"tries":1,"firstMs":5,"lastMs":5,"unanswered":false,"deathsPastTheBound":0},)"
            R"("1":{"tries":3,"firstMs":10,"lastMs":20,"unanswered":true,"deathsPastTheBound":1}}})");
  EXPECT_EQ(deserialize_capture_record(text).value(), r);
}

// Unknown members are skipped at any depth, but what is skipped must still be well formed, and a
// repeated name inside it is refused. The numeric limits are tested one past the end: 4294967296
// is 2 to the 32nd and 18446744073709551616 is 2 to the 64th. The positional form has ten slots,
// so an eleventh value is refused. Member values are matched exactly, including the case of
// `text`.
TEST(CaptureRecordFormat, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"no id", R"({"url":"https://x"})", false},
      {"id twice", R"({"id":"a","id":"b"})", false},
      {"id null", R"({"id":null})", false},
      {"an extra member", R"({"id":"a","kind":{"deep":[1,{"x":null}]}})", true},
      {"a repeated member inside a skipped one", R"({"id":"a","kind":{"x":1,"x":2}})", false},
      {"placed null", R"({"id":"a","placed":null})", true},
      {"a placement without assets", R"({"id":"a","placed":{"vaultId":"v"}})", false},
      {"a placement without vaultId", R"({"id":"a","placed":{"assets":[]}})", false},
      {"a placement with an extra member", R"({"id":"a","placed":{"vaultId":"v","assets":[null],"x":1}})", true},
      {"an attachment without a name", R"({"id":"a","attachments":[{"file":"a/1.jpg"}]})", true},
      {"an attachment without a file", R"({"id":"a","attachments":[{"name":"n"}]})", false},
      {"a counter keyed x", R"({"id":"a","decodeFailures":{"x":{"tries":1,"firstMs":1,"lastMs":1}}})", false},
      {"a counter keyed -1", R"({"id":"a","decodeFailures":{"-1":{"tries":1,"firstMs":1,"lastMs":1}}})", false},
      {"a counter keyed beyond 64 bits",
       R"({"id":"a","decodeFailures":{"18446744073709551616":{"tries":1,"firstMs":1,"lastMs":1}}})", false},
      {"a counter without lastMs", R"({"id":"a","decodeFailures":{"0":{"tries":1,"firstMs":1}}})", false},
      {"tries beyond 32 bits", R"({"id":"a","decodeFailures":{"0":{"tries":4294967296,"firstMs":1,"lastMs":1}}})",
       false},
      {"tries as a string", R"({"id":"a","decodeFailures":{"0":{"tries":"1","firstMs":1,"lastMs":1}}})", false},
      {"a negative firstMs", R"({"id":"a","decodeFailures":{"0":{"tries":1,"firstMs":-1,"lastMs":1}}})", false},
      {"bodyFormat html", R"({"id":"a","bodyFormat":"html"})", false},
      {"bodyFormat Text", R"({"id":"a","bodyFormat":"Text"})", false},
      {"a number for a title", R"({"id":"a","title":1})", false},
      {"trailing text", R"({"id":"a"} x)", false},
      {"the positional form", R"(["a","https://x",null,null,"b","markdown",null,[["a/1.jpg",null]],["v",[null]],)"
                              R"({"0":[1,2,3]}])", true},
      {"a positional form too long", R"(["a",null,null,null,null,"text",null,[],null,{},1])", false},
      {"an empty positional form", R"([])", false},
      {"a string", R"("a")", false},
  };
  for (const auto& c : cases) {
    auto r = deserialize_capture_record(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.what << (r ? "" : ": " + r.error());
  }
}

TEST(CaptureRecordFormat, ACounterOfThreeMembersIsWrittenWithFive) {
  auto r = deserialize_capture_record(
      R"({"id":"a","decodeFailures":{"07":{"tries":2,"firstMs":9,"lastMs":11},"7":{"tries":4,"firstMs":1,"lastMs":2}}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->decode_failures.size(), 1u);  // "07" and "7" name the same image; the later one stands
  // The later counter replaces the earlier one as a whole: tries is 4, neither 2 nor the sum 6.
  // The two members the input lacks become false and 0.
  EXPECT_EQ(r->decode_failures.at(7), (DecodeFailures{4, 1, 2, false, 0}));
  EXPECT_TRUE(serialized(*r).ends_with(
      R"("decodeFailures":{"7":{"tries":4,"firstMs":1,"lastMs":2,"unanswered":false,"deathsPastTheBound":0}}})"));

  // The positional form also applies inside a counter, here with five values, while the keys of
  // the counters stay object names. Null is accepted in the slots it fills.
  auto positional = deserialize_capture_record(R"(["a",null,null,null,null,null,null,null,null,{"3":[1,2,3,true,5]}])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->decode_failures.at(3), (DecodeFailures{1, 2, 3, true, 5}));
  // A null body format reads as plain text, the same as an absent one.
  EXPECT_EQ(positional->body_format, BodyFormat::Text);
}

TEST(CaptureRecordFormat, TextThatIsNotUtf8IsNotWritten) {
  CaptureRecord r;
  r.id = "a";
  r.body = std::string("\xff\xfe");
  // A marker value shows that a failed write leaves the caller's string alone and does not hand
  // back half a record.
  std::string out = "kept";
  EXPECT_FALSE(serialize_capture_record(r, out));
  EXPECT_EQ(out, "kept");
}

TEST(CaptureRecordFile, TheSizeLimitIsTestedBeforeReading) {
  tovel::testing::TempDir dir;
  // A record padded with white space to exactly the limit, and one byte more.
  const std::string record = R"({"id":"k3v9q0m2x7ab"})";
  // Trailing spaces are accepted by the parser, so the two files differ in size alone: one sits on
  // the limit and passes, the other is a byte over and is refused.
  for (const std::size_t size : {kMaxCaptureRecordFile, kMaxCaptureRecordFile + 1}) {
    const auto path = dir.path() / ("r" + std::to_string(size) + ".json");
    tovel::testing::spit(path, record + std::string(size - record.size(), ' '));
    auto bytes = read_capture_record_bytes(path);
    if (size == kMaxCaptureRecordFile) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(deserialize_capture_record(*bytes).value().id, "k3v9q0m2x7ab");
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind_name(), "Io");
      EXPECT_NE(bytes.error().message().find("76609"), std::string::npos) << bytes.error().message();
    }
  }
  EXPECT_FALSE(read_capture_record_bytes(dir.path() / "absent.json"));
}

TEST(CaptureRecordFile, WritingReplacesTheRecordWhole) {
  tovel::testing::TempDir dir;
  const auto path = dir.path() / "k3v9q0m2x7ab.json";
  tovel::testing::spit(path, "old contents that are longer than the record");
  CaptureRecord r;
  r.id = "k3v9q0m2x7ab";
  ASSERT_TRUE(write_capture_record(path, r));
  EXPECT_EQ(tovel::testing::slurp(path), kBare);

  r.title = std::string("\xc3");  // cut in two: not UTF-8
  auto refused = write_capture_record(path, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "Io");
  // The refused write must not have emptied or cut the file: the record from the first write is
  // still there in full.
  EXPECT_EQ(tovel::testing::slurp(path), kBare);
}

}  // namespace
}  // namespace tovel::capture
