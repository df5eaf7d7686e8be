/*
 * Sends front-end log lines through the log_frontend command and checks what reaches the log. Some
 * tests go through a command table with JSON arguments and look at the reply as well; others call
 * the function directly to check escaping, cutting and filtering. Each of these tests creates a
 * Captured before its first call and reads the lines back from that object's sink. The last two
 * tests write no log: they turn a DecodeFailures record into JSON and back and check which inputs
 * the reader refuses.
 */
#include "kernel/command/log_intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/log/log.hpp"
#include "kernel/log/log_sinks.hpp"
#include "support/log_capture.hpp"

namespace tovel {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Captures at the program's default levels unless told otherwise.
struct Captured : testing::LogCapture {
  explicit Captured(log::Filter filter = log::Filter::defaults()) : LogCapture(std::move(filter)) {}
};

struct Answer {
  bool ok;
  Json value;
};

// Runs one call through a fresh table and returns what the reply callback stored. The callback
// writes to a local variable by reference, so the runner has to answer before it returns; without
// an answer, value() throws and the test fails.
Answer call_log_frontend(Json args) {
  CommandTable table;
  register_log_intake_commands(table);
  AppHandle app("0.0.0", nullptr);
  std::optional<Answer> answer;
  Invocation inv{"log_frontend", std::move(args), &app, nullptr, nullptr,
                 ReplyHandle([&](bool ok, Json value) { answer = Answer{ok, std::move(value)}; })};
  const auto* row = table.find("log_frontend");
  EXPECT_NE(row, nullptr);
  row->runner(inv, row->params);
  return answer.value();
}

TEST(LogIntake, WritesTheFrontEndLineAtItsLevelWithItsSource) {
  Captured log;
  auto reply = call_log_frontend(Json{{"level", "warn"}, {"message", "x"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
  // An empty source counts as given and is written as source="", while a missing or null one
  // becomes source=frontend.
  reply = call_log_frontend(Json{{"level", "error"}, {"message", "broken"}, {"source", ""}});
  reply = call_log_frontend(Json{{"level", "info"}, {"message", "hello"}, {"source", "editor"}});
  reply = call_log_frontend(Json{{"level", "info"}, {"message", "null source"}, {"source", nullptr}});
  const auto lines = log.sink->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], EndsWith(" WARN tovel::kernel::diagnostics: x source=frontend\n"));
  EXPECT_THAT(lines[1], EndsWith(" ERROR tovel::kernel::diagnostics: broken source=\"\"\n"));
  EXPECT_THAT(lines[2], EndsWith(" INFO tovel::kernel::diagnostics: hello source=editor\n"));
  EXPECT_THAT(lines[3], EndsWith(" INFO tovel::kernel::diagnostics: null source source=frontend\n"));
}

TEST(LogIntake, RefusesLevelsOutsideTheTableAndLogsNothing) {
  Captured log;
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json{{"level", "WARN"}, {"message", "x"}},
       "invalid args `level` for command `log_frontend`: unknown variant `WARN`, expected one of `error`, `warn`, "
       "`info`"},
      {Json{{"level", "debug"}, {"message", "x"}},
       "invalid args `level` for command `log_frontend`: unknown variant `debug`, expected one of `error`, `warn`, "
       "`info`"},
      {Json{{"level", 1}, {"message", "x"}}, "invalid args `level` for command `log_frontend`: "},
      {Json{{"level", "info"}}, "invalid args `message` for command `log_frontend`: "},
      {Json{{"level", "info"}, {"message", "x"}, {"source", 3}}, "invalid args `source` for command `log_frontend`: "},
  };
  for (const Case& c : cases) {
    const auto reply = call_log_frontend(c.args);
    EXPECT_FALSE(reply.ok) << c.args.dump();
    // Stops the test here if the reply is no string, since get<std::string>() below would throw.
    ASSERT_TRUE(reply.value.is_string());
    EXPECT_THAT(reply.value.get<std::string>(), HasSubstr(c.text));
  }
  // One capture spans all the cases, so a line from any refused call would show up here.
  EXPECT_TRUE(log.sink->lines().empty());
}

TEST(LogIntake, LineBreaksCannotForgeRecordsAndLongMessagesAreCut) {
  Captured log;
  log_frontend(FrontendLogLevel::Info, "one\n2025-01-01T00:00:00.000000Z ERROR tovel: forged", std::nullopt);
  // One byte short of the limit, so the two-byte character starts on the last allowed byte and
  // ends one past it. The cut has to step back to limit - 1 bytes instead of leaving half a
  // character.
  std::string big(kFrontendLogMessageLimit - 1, 'a');
  big += "\xc3\xa9";  // a two-byte character across the limit
  big += std::string(5000, 'b');
  log_frontend(FrontendLogLevel::Info, big, "page");
  const auto lines = log.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_THAT(lines[0], HasSubstr("one\\n2025-01-01T00:00:00.000000Z ERROR tovel: forged source=frontend"));
  // truncated_from is the size in bytes before the cut: (limit - 1) + 2 + 5000, which is limit +
  // 5001.
  EXPECT_THAT(lines[1], HasSubstr(": " + std::string(kFrontendLogMessageLimit - 1, 'a') + " source=page truncated_from=" +
                                      std::to_string(big.size()) + "\n"));
  EXPECT_EQ(lines[1].find("\xc3"), std::string::npos);
}

TEST(LogIntake, FilteredLevelsLeaveNoTrace) {
  Captured log(log::Filter::parse("warn").value());
  log_frontend(FrontendLogLevel::Info, "quiet", std::nullopt);
  log_frontend(FrontendLogLevel::Warn, "loud", std::nullopt);
  ASSERT_EQ(log.sink->lines().size(), 1u);
  EXPECT_THAT(log.sink->lines()[0], HasSubstr("loud"));
}

TEST(DecodeFailuresRecord, RoundTripsInFieldOrder) {
  const DecodeFailures record{4, 1'700'000'000'000, 1'700'000'600'000, true, 2};
  const json::Value value = decode_failures_to_json(record);
  // Comparing the dumped text checks the key order too.
  EXPECT_EQ(value.dump(),
            R"({"tries":4,"firstMs":1700000000000,"lastMs":1700000600000,"unanswered":true,"deathsPastTheBound":2})");
  EXPECT_EQ(read_decode_failures(value).value(), record);
}

TEST(DecodeFailuresRecord, RequiredFieldsDefaultsAndDuplicates) {
  // The keys may come in any order. The two fields left out here fall back to false and 0.
  auto defaults = parse_decode_failures(R"({"lastMs":5,"firstMs":1,"tries":1})");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, (DecodeFailures{1, 1, 5, false, 0}));

  auto no_tries = parse_decode_failures(R"({"firstMs":1,"lastMs":5})");
  ASSERT_FALSE(no_tries.has_value());
  EXPECT_EQ(no_tries.error().message, "missing field `tries`");

  // A repeated key is an error; neither value wins.
  EXPECT_FALSE(parse_decode_failures(R"({"tries":1,"tries":2,"firstMs":1,"lastMs":5})").has_value());
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold, so it is refused and not
  // wrapped to 0.
  auto wide = parse_decode_failures(R"({"tries":4294967296,"firstMs":1,"lastMs":5})");
  ASSERT_FALSE(wide.has_value());
  auto shape = parse_decode_failures("[1,2,3]");
  ASSERT_FALSE(shape.has_value());
  EXPECT_THAT(shape.error().message, HasSubstr("expected struct DecodeFailures"));
}

}  // namespace
}  // namespace tovel
