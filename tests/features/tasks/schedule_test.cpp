// The `tasks` settings commands against a real "config.toml" through the headless application.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "features/watch/mod.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel::tasks {
namespace {

using tovel::testing::Harness;
using tovel::testing::Reply;

// Drives the schedule settings by rewriting a real configuration file, reloading it into the
// application's state and then invoking commands by name. Readers are judged by the values they
// answer, setters mainly by the exact bytes they leave in the file. A test must write its file
// before it calls a command, since the reload is what makes hand-written text visible. The watcher
// is stopped first so that the event check sees only what the commands announce.
class TaskSchedule : public ::testing::Test {
 protected:
  // The setters must announce nothing themselves; the file watcher would report their writes of
  // config.toml at moments of its choosing.
  void SetUp() override { watch::shutdown_watch(h.app()); }
  std::filesystem::path config_path() const { return h.environment().at("TOVEL_CONFIG"); }
  void write_config(std::string_view text) {
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the reload reads the file.
    std::ofstream(config_path(), std::ios::binary) << text;
    auto reloaded = h.app().states().get<AppState>()->reload_from_disk();
    // A fatal assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(reloaded) << reloaded.error().message();
  }
  std::string config_text() const {
    // Binary mode keeps line endings as stored, so the comparisons cover every byte.
    std::ifstream in(config_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Reply call(std::string_view name, Json args = Json::object()) { return h.invoke(name, std::move(args)); }
  Json ok(std::string_view name, Json args = Json::object()) {
    // The arguments are copied, not moved, because the failure message below still prints them.
    Reply r = call(name, args);
    // This has to be a non-fatal check: gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.value.dump();
    return r.value;
  }
  Json schedule(int warning, int horizon, std::string_view day_starts) {
    return Json{{"warning_days", warning}, {"horizon_days", horizon}, {"day_starts", day_starts}};
  }

  Harness h;
};

TEST_F(TaskSchedule, DefaultsWithoutTheSectionAndLimitsWithoutRewritingTheFile) {
  // Seven warning days, a fourteen-day horizon and midnight are the values used when the file has
  // no `tasks` section.
  EXPECT_EQ(ok("get_task_schedule"), schedule(7, 14, "00:00"));
  EXPECT_EQ(ok("get_journal_strip_shown"), true);

  // Out-of-range numbers and an unpadded time are still decodable, so the readers adjust them
  // instead of failing.
  const std::string stored =
      "version = 1\n[tasks]\nwarning_days = 1000\nhorizon_days = 0\nday_starts = \"7:30\"\njournal_strip = false\n";
  write_config(stored);
  // 1000 is cut to 365 and 0 is raised to 1, while "7:30" is not clamped to a near time but
  // replaced by the default midnight.
  EXPECT_EQ(ok("get_task_schedule"), schedule(365, 1, "00:00"));
  EXPECT_EQ(ok("get_journal_strip_shown"), false);
  // The adjustment exists only in the answer; reading must not write the corrected values back.
  EXPECT_EQ(config_text(), stored);

  // The two numbers have different lower ends: 0 is kept for the warning days, though the same 0
  // became 1 for the horizon above.
  write_config("version = 1\n[tasks]\nwarning_days = 0\nhorizon_days = 400\nday_starts = \"23:59\"\n");
  EXPECT_EQ(ok("get_task_schedule"), schedule(0, 365, "23:59"));
}

TEST_F(TaskSchedule, AnInlineTableReadsButEverySetterRefusesIt) {
  // An inline table is valid for the readers, but the setters edit only a `[tasks]` section and
  // must not convert the user's form into one.
  const std::string stored = "version = 1\ntasks = {warning_days = 3}\n";
  write_config(stored);
  // Keys absent from the inline table get the same defaults as keys absent from a section.
  EXPECT_EQ(ok("get_task_schedule"), schedule(3, 14, "00:00"));
  EXPECT_EQ(ok("get_journal_strip_shown"), true);
  // The arguments are all valid, so the refusal can only come from the form of the section.
  const std::pair<std::string_view, Json> setters[] = {
      {"set_journal_strip_shown", {{"shown", false}}}, {"set_warning_days", {{"warningDays", 5}}},
      {"set_horizon_days", {{"horizonDays", 5}}},      {"set_day_starts", {{"dayStarts", "06:00"}}}};
  for (const auto& [name, args] : setters) {
    Reply r = call(name, args);
    ASSERT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["kind"], "Config") << name;
    EXPECT_EQ(r.value["message"], "config error: `tasks` is not a table") << name;
  }
  EXPECT_EQ(config_text(), stored);
}

TEST_F(TaskSchedule, UndecodableSectionsFailEveryReader) {
  // The first four have the wrong shape for a section; the others hold a value of the wrong type
  // or outside the stored range, such as 4294967296, one more than 32 unsigned bits can hold.
  const std::string_view files[] = {
      "tasks = 5\n",
      "tasks = [1]\n",
      "tasks = \"x\"\n",
      "[[tasks]]\nwarning_days = 1\n",
      "[tasks]\nwarning_days = -1\n",
      "[tasks]\nwarning_days = 4294967296\n",
      "[tasks]\nhorizon_days = \"3\"\n",
      "[tasks]\nday_starts = 600\n",
      "[tasks]\njournal_strip = 1\n",
  };
  for (const auto file : files) {
    // The reload inside write_config accepts these files; the error appears only when a command
    // decodes the section.
    write_config("version = 1\n" + std::string(file));
    // Both readers decode the whole section, so a bad `warning_days` also fails the journal strip
    // query, and a bad `journal_strip` fails the schedule.
    for (const std::string_view reader : {"get_task_schedule", "get_journal_strip_shown"}) {
      Reply r = call(reader);
      ASSERT_FALSE(r.ok) << file << reader << " -> " << r.value.dump();
      EXPECT_EQ(r.value["kind"], "Config") << file << reader;
    }
  }
  // The upper end of the stored range still decodes.
  write_config("version = 1\n[tasks]\nwarning_days = 4294967295\n");
  // Decoding comes before limiting: 4294967295 fits the stored type and is then cut to 365.
  EXPECT_EQ(ok("get_task_schedule"), schedule(365, 14, "00:00"));
}

TEST_F(TaskSchedule, SettersCheckTheirArgumentAndChangeOnlyTheirKey) {
  // The comments, the unknown key and the spacing are there to show that a setter edits the text
  // in place rather than writing the file anew.
  write_config(
      "# mine\nversion = 1\n\n[tasks] # schedule\nfuture_key = \"keep\" # unknown\nwarning_days = 2\n");
  struct Case {
    std::string_view command;
    Json args;
    std::string_view refusal;  // empty: accepted
  };
  // Setters are stricter than readers: 366 is refused here, whereas a stored 1000 is merely read
  // as 365.
  const Case cases[] = {
      {"set_warning_days", {{"warningDays", 366}}, "config error: `warning_days` is more than 365"},
      {"set_horizon_days", {{"horizonDays", 0}}, "config error: `horizon_days` is not between 1 and 365"},
      {"set_horizon_days", {{"horizonDays", 366}}, "config error: `horizon_days` is not between 1 and 365"},
      {"set_day_starts", {{"dayStarts", "6:00"}}, "Enter a time as HH:MM, for example 06:00."},
      {"set_day_starts", {{"dayStarts", "24:00"}}, "Enter a time as HH:MM, for example 06:00."},
      {"set_day_starts", {{"dayStarts", "23:60"}}, "Enter a time as HH:MM, for example 06:00."},
      {"set_day_starts", {{"dayStarts", "06:00:00"}}, "Enter a time as HH:MM, for example 06:00."},
  };
  const std::string before = config_text();
  for (const auto& c : cases) {
    Reply r = call(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.value["message"], c.refusal) << c.command << " " << c.args.dump();
    // Numeric refusals are configuration errors, while a bad time has its own kind and a message
    // meant for the user; the message prefix tells the two apart.
    EXPECT_EQ(r.value["kind"], c.refusal.starts_with("config") ? "Config" : "InvalidTimeOfDay");
  }
  EXPECT_EQ(config_text(), before);

  ok("set_warning_days", {{"warningDays", 0}});
  ok("set_horizon_days", {{"horizonDays", 365}});
  ok("set_day_starts", {{"dayStarts", "23:59"}});
  ok("set_journal_strip_shown", {{"shown", false}});
  // `warning_days` changes on its own line. The three new keys follow the existing ones in the
  // order of the calls, so reordering those calls would change this text.
  EXPECT_EQ(config_text(),
            "# mine\nversion = 1\n\n[tasks] # schedule\nfuture_key = \"keep\" # unknown\nwarning_days = 0\n"
            "horizon_days = 365\nday_starts = \"23:59\"\njournal_strip = false\n");
  EXPECT_EQ(ok("get_task_schedule"), schedule(0, 365, "23:59"));
  EXPECT_EQ(ok("get_journal_strip_shown"), false);
  // Neither the four accepted changes nor the refused ones may have announced an event.
  EXPECT_TRUE(h.take_events().empty());
}

TEST_F(TaskSchedule, AFirstSetterCreatesTheSection) {
  write_config("version = 1\n");
  ok("set_warning_days", {{"warningDays", 365}});
  // The new section is set off by a blank line and holds only the key that was set; the other
  // settings stay at their defaults without being written.
  EXPECT_EQ(config_text(), "version = 1\n\n[tasks]\nwarning_days = 365\n");
}

}  // namespace
}  // namespace tovel::tasks
