/*
 * Runs a small table of plain functions through the dispatcher and checks the exact reply to good,
 * bad and failing calls. Most cases go through the fixture's call, which wraps a name and JSON
 * arguments in an Invocation and blocks on a promise that the reply handle fulfils, so in-place
 * and spawned commands are tested alike. Cases that need the program's own table go through the
 * harness instead. Each test gets a new harness, so managed state doesn't carry over from one to
 * the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "harness/harness.hpp"

namespace tovel {
namespace {

struct CounterState {
  std::atomic<int> value{0};
};

}  // namespace
}  // namespace tovel

// The macro is used at global scope with the qualified type name, which is why both namespaces are
// closed before it and reopened after.
TOVEL_MANAGED_STATE(tovel::CounterState);

namespace tovel {
namespace {

struct Sample {
  std::string text;
  std::optional<std::string> maybe;
  std::uint32_t u32 = 0;
};

// Counts entries into sample, so a test can tell a rejected call from one that ran. It is atomic
// because the run modes may enter sample from different threads.
std::atomic<int> runs{0};

Json sample(std::string text, std::optional<std::string> maybe, std::uint32_t u32) {
  ++runs;
  Json out;
  out["text"] = text;
  // A missing value is written as an explicit null, so the reply has the same three keys either
  // way.
  out["maybe"] = maybe ? Json(*maybe) : Json(nullptr);
  out["u32"] = u32;
  return out;
}

Result<void> fails(std::string) { return std::unexpected(AppError::recording_in_progress()); }
std::int64_t wide(std::int32_t a, std::int64_t b, std::uint64_t c) { return a + b + static_cast<std::int64_t>(c % 7); }
std::size_t bytes(std::vector<std::uint8_t> data) { return data.size(); }
// Adding to an atomic yields the new value, so the first call with a true flag answers 1 and not
// 0.
int counted(CounterState& state, bool flag) { return state.value += flag ? 1 : 0; }
std::string two(std::string first, std::string second) { return first + second; }
std::string throws(std::string) { throw std::runtime_error("boom"); }
// Quotes its argument whole, twice, in every shape an error carries text.
Result<void> quotes(std::string name, std::string other) {
  return std::unexpected(AppError::vault("no vault named " + name + " or \"" + other + "\"; still no " + name));
}

std::shared_ptr<const CommandTable> test_table() {
  auto table = std::make_shared<CommandTable>();
  // Keys pair with the function's parameters by position, not by name: the parameter called u32 is
  // sent as `n`, and errors name it `n` too. The same function is registered under three run modes
  // so one set of checks can cover them.
  table->add("sample", CommandRun::InPlace, {"text", "maybe", "n"}, &sample);
  table->add("sample_spawned", CommandRun::Spawned, {"text", "maybe", "n"}, &sample);
  table->add("sample_blocking", CommandRun::SpawnedBlocking, {"text", "maybe", "n"}, &sample);
  table->add("fails", CommandRun::InPlace, {"x"}, &fails);
  table->add("wide", CommandRun::InPlace, {"a", "b", "c"}, &wide);
  table->add("bytes", CommandRun::InPlace, {"data"}, &bytes);
  // A managed-state parameter takes a key as well. `counter` is not sent in the payload; it names
  // the field in the error given when the state is not managed.
  table->add("counted", CommandRun::InPlace, {"counter", "flag"}, &counted);
  table->add("two", CommandRun::InPlace, {"first", "second"}, &two);
  table->add("throws", CommandRun::Spawned, {"x"}, &throws);
  table->add("quotes", CommandRun::Spawned, {"name", "other"}, &quotes);
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  testing::Reply call(std::string_view name, Json args) {
    std::promise<testing::Reply> answer;
    auto future = answer.get_future();
    Invocation inv;
    inv.name = std::string(name);
    inv.payload = std::move(args);
    inv.app = &harness.app();
    // The lambda holds a reference to the local promise, which is sound because call then waits
    // for the answer before it returns. A command that never replied would hang the test here.
    inv.reply = ReplyHandle([&answer](bool ok, Json value) { answer.set_value({ok, std::move(value)}); });
    // A false return means no command has this name, so the reply is built on the spot and the
    // future is not waited on.
    if (!dispatcher.dispatch_command(std::move(inv))) return {false, Json(app::not_found_text(name))};
    return future.get();
  }

  // Declared before the dispatcher so that it is destroyed after it; invocations carry a pointer
  // to the harness's app.
  testing::Harness harness;
  app::Dispatcher dispatcher{test_table()};
};

TEST_F(DispatcherTest, UnknownNamesAreNotFoundAsSent) {
  // Near misses show that the match is exact: a dropped letter, other case, a trailing space, an
  // extra letter, an empty name and a prefix.
  for (std::string name : {"save_documen", "Sample", "sample ", "samplex", "", "plugin:sample"}) {
    auto reply = call(name, Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("Command " + name + " not found"));
  }
  EXPECT_EQ(harness.invoke("save_documen").value, Json("Command save_documen not found"));
}

TEST_F(DispatcherTest, DecodesArgumentsInEveryRunMode) {
  for (std::string name : {"sample", "sample_spawned", "sample_blocking"}) {
    // 4294967295 is the largest u32, and `maybe` is left out to show that an optional argument may
    // be absent.
    auto reply = call(name, {{"text", "a"}, {"n", 4294967295u}});
    ASSERT_TRUE(reply.ok) << name << reply.value.dump();
    EXPECT_EQ(reply.value["text"], "a");
    EXPECT_TRUE(reply.value["maybe"].is_null());
    EXPECT_EQ(reply.value["u32"], 4294967295u);
    // An optional argument sent as null is the same as one left out.
    EXPECT_EQ(call(name, {{"text", "a"}, {"maybe", nullptr}, {"n", 1}}).value["maybe"], nullptr);
    EXPECT_EQ(call(name, {{"text", "a"}, {"maybe", "m"}, {"n", 1}}).value["maybe"], "m");
  }
}

TEST_F(DispatcherTest, RejectsBadArgumentsWithTheInvalidArgsSentence) {
  struct Case {
    std::string name;
    Json args;
    std::string expected;
  };
  // A wrong JSON kind reads "invalid type", while an integer outside the range reads "invalid
  // value". An array payload counts as having no keys, and with both keys of `two` missing, the
  // first one is reported.
  const std::vector<Case> cases = {
      {"sample", {{"n", 1}}, "invalid args `text` for command `sample`: command sample missing required key text"},
      {"sample", Json::array(), "invalid args `text` for command `sample`: command sample missing required key text"},
      {"two", Json::object(), "invalid args `first` for command `two`: command two missing required key first"},
      {"sample", {{"text", "a"}, {"n", -1}},
       "invalid args `n` for command `sample`: invalid value: integer `-1`, expected u32"},
      {"sample", {{"text", "a"}, {"n", 4294967296ull}},
       "invalid args `n` for command `sample`: invalid value: integer `4294967296`, expected u32"},
      {"sample", {{"text", "a"}, {"n", 1.5}},
       "invalid args `n` for command `sample`: invalid type: floating point `1.5`, expected u32"},
      {"sample", {{"text", 3}, {"n", 1}}, "invalid args `text` for command `sample`: invalid type: integer `3`, expected a string"},
      {"sample", {{"text", nullptr}, {"n", 1}}, "invalid args `text` for command `sample`: invalid type: null, expected a string"},
      {"sample_spawned", {{"text", "a"}, {"n", true}},
       "invalid args `n` for command `sample_spawned`: invalid type: boolean `true`, expected u32"},
      {"wide", {{"a", 2147483648ll}, {"b", 0}, {"c", 0}},
       "invalid args `a` for command `wide`: invalid value: integer `2147483648`, expected i32"},
      {"wide", {{"a", 0}, {"b", 0}, {"c", -1}}, "invalid args `c` for command `wide`: invalid value: integer `-1`, expected u64"},
      {"bytes", {{"data", {1, 256}}}, "invalid args `data` for command `bytes`: invalid value: integer `256`, expected u8"},
  };
  // Of the functions called here, sample alone adds to this count, so an unchanged value shows
  // that decoding failed before sample was entered.
  const int before = runs;
  for (const auto& c : cases) {
    auto reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name << c.args.dump();
    EXPECT_EQ(reply.value, Json(c.expected)) << c.args.dump();
  }
  EXPECT_EQ(runs, before) << "a command ran despite a bad argument";
}

TEST_F(DispatcherTest, IntegerRangesAreExact) {
  auto ok = call("wide", {{"a", -2147483648ll}, {"b", std::numeric_limits<std::int64_t>::min() + 10}, {"c", 18446744073709551615ull}});
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  // 0 and 255 are the ends of the u8 range; the reply is the element count, 2.
  EXPECT_EQ(call("bytes", {{"data", {0, 255}}}).value, 2);
}

TEST_F(DispatcherTest, BytesBodyWhereAKeyIsExpected) {
  auto reply = harness.app().states().has<CounterState>();
  EXPECT_FALSE(reply);
  // Built by hand because call takes JSON, while this payload is a raw byte body.
  Invocation inv;
  std::promise<testing::Reply> answer;
  inv.name = "sample";
  inv.payload = RawBody{{1, 2, 3}};
  inv.app = &harness.app();
  inv.reply = ReplyHandle([&answer](bool ok, Json value) { answer.set_value({ok, std::move(value)}); });
  // Dispatch still returns true, since the command exists; the bad payload is reported through the
  // reply.
  ASSERT_TRUE(dispatcher.dispatch_command(std::move(inv)));
  EXPECT_EQ(answer.get_future().get().value,
            "invalid args `text` for command `sample`: command sample expected a value for key text but the IPC call "
            "used a bytes payload");
}

TEST_F(DispatcherTest, ManagedStateIsLookedUpByType) {
  EXPECT_EQ(call("counted", {{"flag", true}}).value,
            "state not managed for field `counter` on command `counted`. You must call `.manage()` before using this "
            "command");
  auto counter = std::make_shared<CounterState>();
  ASSERT_TRUE(harness.app().states().manage(counter));
  // A second registration keeps the first value.
  EXPECT_FALSE(harness.app().states().manage(std::make_shared<CounterState>()));
  EXPECT_EQ(call("counted", {{"flag", true}}).value, 1);
  EXPECT_EQ(call("counted", {{"flag", true}}).value, 2);
  // The test kept its own pointer to the first object. Had the second registration replaced it,
  // this value would still be 0.
  EXPECT_EQ(counter->value, 2);
}

TEST_F(DispatcherTest, AppErrorsAnswerTheCommandErrorObject) {
  auto reply = call("fails", {{"x", ""}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.dump(),
            R"({"failure":false,"kind":"RecordingInProgress","message":"a recording is already in progress","spec":{"kind":"RecordingInProgress"},"trace_id":null})");
}

TEST_F(DispatcherTest, AThrowingCommandIsStillAnswered) {
  // The reply names the command but leaves out the exception's own text, "boom".
  auto reply = call("throws", {{"x", ""}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "command throws failed unexpectedly; see the log");
}

TEST_F(DispatcherTest, ErrorsQuoteOnlyAShortPrefixOfALongArgument) {
  const std::string cut = std::string(kQuotedArgumentBytes, 'a') + "\u2026";
  // Three-byte characters from byte 199: the cut falls back to the character's start.
  const std::string wide = std::string(kQuotedArgumentBytes - 1, 'w') + "\u20ac\u20ac";
  struct Case {
    Json args;
    std::string message;
  };
  // The first row cuts a long name at both places it is quoted, the second cuts only `other`, and
  // the third has a name of exactly the limit, which stays whole with no ellipsis.
  const std::vector<Case> cases = {
      {{{"name", std::string(10'000'000, 'a')}, {"other", "b"}},
       "vault error: no vault named " + cut + " or \"b\"; still no " + cut},
      {{{"name", "short"}, {"other", wide}},
       "vault error: no vault named short or \"" + std::string(kQuotedArgumentBytes - 1, 'w') + "\u2026\"; still no short"},
      {{{"name", std::string(kQuotedArgumentBytes, 'a')}, {"other", "b"}},
       "vault error: no vault named " + std::string(kQuotedArgumentBytes, 'a') + " or \"b\"; still no " +
           std::string(kQuotedArgumentBytes, 'a')},
  };
  for (const auto& c : cases) {
    auto reply = call("quotes", c.args);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["message"], c.message);
    // The detail carries the same shortened text without the "vault error: " prefix, so the long
    // argument must not survive there either.
    EXPECT_EQ(reply.value["spec"]["detail"], c.message.substr(std::string("vault error: ").size()))
        << reply.value["spec"].dump().substr(0, 300);
  }
}

TEST(ReplyHandleTest, AnswersOnce) {
  int delivered = 0;
  ReplyHandle handle([&](bool, Json) { ++delivered; });
  handle.resolve(1);
  // The second answer is dropped without an error, and the callback is not run again.
  handle.reject(2);
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(handle.answered());
}

TEST(DispatcherCommands, AppVersion) {
  testing::Harness harness;
  // A key that the command doesn't declare is ignored.
  auto reply = harness.invoke("get_app_version", {{"ignored", 1}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "0.65.0");
}

}  // namespace
}  // namespace tovel
