/*
 * Checks the logger from the filter down to the files it writes. A record passes the filter first,
 * then is laid out as one escaped line with a time from the clock, and then goes to the logger's
 * sinks: memory, standard output or a file for each UTC day. A FakeClock stands in for the time in
 * most tests, so dates, rotation and retries are driven by setting it before the next write. The
 * set-up tests build the whole logger from a folder and an environment, including the case where
 * no file can be opened.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/log/log.hpp"
#include "kernel/log/log_filter.hpp"
#include "kernel/log/log_setup.hpp"
#include "kernel/log/log_sinks.hpp"
#include "kernel/time/clock.hpp"
#include "support/temp_dir.hpp"

namespace tovel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;

// 2025-03-14 23:59:59.5 UTC.
const system_clock::time_point kLateEvening = sys_days{year{2025} / March / 14} + hours{23} + minutes{59} + seconds{59} +
                                              milliseconds{500};

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tovel-log-test") {}
};

// Binary mode keeps the bytes as written. A file that can't be opened gives an empty string, so a
// check that some text is absent would also pass for a missing file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds the names of folders and links as well as files. A set makes the comparison independent of
// the order in which the directory is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Uses the logger's own naming function, so 14 March 2025 gives tovel.2025-03-14.log.
std::string day_name(sys_days d) { return log_file_name(system_clock::time_point(d)); }

// An environment of fixed variables.
auto env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so it can outlive the call. A name not in the map gives nothing,
  // which keeps an unset variable apart from one set to the empty string; the filter treats those
  // two differently.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- filter ------------------------------------------------------------------

struct FilterCase {
  std::optional<std::string> value;  // TOVEL_LOG; nothing when unset
  std::string target;
  Level level;
  bool passes;
};

// In each row the filter is built from the variable's value and asked about one target and level.
// Matching goes by whole parts between double colons: a directive for a target covers
// target::ledger but not the same name with an x added. The order of directives matters only
// between equal targets, so tovel::kernel=debug beats tovel=off on either side of it.
TEST(LogFilter, DirectiveTable) {
  const std::string mig(targets::schema_migrations);
  const std::string dbus(targets::dbus_proxy);
  const std::vector<FilterCase> cases = {
      // unset: the defaults
      {std::nullopt, "tovel::app", Level::Info, true},
      {std::nullopt, "tovel::app", Level::Debug, false},
      {std::nullopt, mig, Level::Info, false},
      {std::nullopt, mig, Level::Warn, true},
      {std::nullopt, mig + "::ledger", Level::Info, false},
      {std::nullopt, mig + "x", Level::Info, true},  // a sibling, not a child
      {std::nullopt, dbus, Level::Warn, false},
      {std::nullopt, dbus, Level::Error, true},
      // a bare level applies to every target, the two libraries included
      {"debug", "tovel::app", Level::Debug, true},
      {"debug", mig, Level::Debug, true},
      {"debug", dbus, Level::Debug, true},
      {"debug", "tovel::app", Level::Trace, false},
      {"TRACE", "x", Level::Trace, true},
      // nothing at all
      {"", "tovel::app", Level::Error, false},
      {",,", "tovel::app", Level::Error, false},
      {"off", "tovel::app", Level::Error, false},
      // one bad directive: exactly the defaults
      {"trace,nonsense", "tovel::app", Level::Debug, false},
      {"trace,nonsense", "tovel::app", Level::Info, true},
      {"trace,nonsense", mig, Level::Info, false},
      {"tovel=verbose", "tovel", Level::Info, true},
      {"tovel[span]=debug", "tovel", Level::Debug, false},
      {"=debug", "tovel", Level::Debug, false},
      {"a=b=c", "a", Level::Info, true},
      {std::string("debug\xff"), "tovel", Level::Debug, false},  // not UTF-8: defaults
      // the most specific directive decides
      {"warn,tovel::app=trace", "tovel::app::setup", Level::Trace, true},
      {"warn,tovel::app=trace", "tovel::kernel", Level::Info, false},
      {"tovel=off,tovel::kernel=debug", "tovel::app", Level::Error, false},
      {"tovel=off,tovel::kernel=debug", "tovel::kernel::store", Level::Debug, true},
      {"tovel::kernel=debug,tovel=off", "tovel::kernel", Level::Debug, true},
      // the later of two directives for one target wins
      {"tovel::app=info,tovel::app=error", "tovel::app", Level::Warn, false},
      {"error,info", "x", Level::Info, true},
      // spaces around pieces are ignored
      {" warn , tovel::app = debug ", "tovel::app", Level::Debug, true},
      {" warn , tovel::app = debug ", "other", Level::Info, false},
      {"glib::GLib-GIO=debug", "glib::GLib-GIO", Level::Debug, true},
  };
  for (const FilterCase& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes)
        << "TOVEL_LOG=" << (c.value ? "\"" + *c.value + "\"" : "(unset)") << " target=" << c.target
        << " level=" << level_name(c.level);
  }
}

// Unlike from_env_value, which falls back to the defaults, parse gives an error for a bad piece.
// An empty string is no error: it gives a list without directives, and such a filter lets nothing
// through.
TEST(LogFilter, ParseRefusesBadPiecesAndKeepsEmptyLists) {
  EXPECT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse("").value().directives().empty());
  // The empty piece after the comma is skipped and the info directive stays.
  EXPECT_FALSE(Filter::parse("info,").value().directives().empty());
  for (const char* bad : {"loud", "tovel", "tovel=", "tovel = loud", "a b=info", "x{y}=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

// ---- line layout and escaping ------------------------------------------------

struct Point {
  int x, y;
};

}  // namespace
}  // namespace tovel::log

// A specialisation of fmt::formatter has to stand in a namespace that encloses fmt, which is why
// tovel::log is closed above and opened again below.
template <>
struct fmt::formatter<tovel::log::Point> {
  // Returning the start unread means that only a plain {} is accepted; a format specification such
  // as {:x} is an error.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tovel::log::Point& p, Ctx& ctx) const {
    // Doubled braces print as single ones, so Point{1, 2} becomes Point { x: 1, y: 2 }. The spaces
    // in it are what make the log line put the field in quotes.
    return fmt::format_to(ctx.out(), "Point {{ x: {}, y: {} }}", p.x, p.y);
  }
};

// Counts how often it is formatted.
struct Costly {
  // A pointer, so that copies of the value all add to the same counter. The counter has to outlive
  // them.
  std::atomic<int>* formatted;
};
template <>
struct fmt::formatter<Costly> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::format_to(ctx.out(), "costly");
  }
};

namespace tovel::log {
namespace {

// Members are initialised in the order they are declared, and the logger is built from the sink
// and the clock, so both have to stand above it.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  FakeClock clock{kLateEvening};
  Logger logger;
  explicit Captured(Filter filter = Filter::defaults()) : logger(std::move(filter), {sink}, clock) {}
};

TEST(LogLine, LayoutOfARecord) {
  Captured c;
  const std::string text = "a b";
  // One field for each kind of value. The level is padded to five characters, hence the two spaces
  // before WARN. The byte count is the largest unsigned 64-bit number, which would come out as -1
  // if it passed through a signed type. Text is quoted when it holds a space or is empty.
  c.logger.write(Level::Warn, "tovel::kernel::store", "history DB out of space; leaving it untouched",
                 {{"vault", "0123456789abcdef"},
                  {"count", 3},
                  {"bytes", std::uint64_t{18446744073709551615u}},
                  {"delta", -2},
                  {"ratio", 0.5},
                  {"full", true},
                  {"reason", text},
                  {"empty", ""},
                  {"point", Point{1, 2}}});
  ASSERT_EQ(c.sink->lines().size(), 1u);
  EXPECT_EQ(c.sink->lines()[0],
            "2025-03-14T23:59:59.500000Z  WARN tovel::kernel::store: history DB out of space; leaving it untouched "
            "vault=0123456789abcdef count=3 bytes=18446744073709551615 delta=-2 ratio=0.5 full=true reason=\"a b\" "
            "empty=\"\" point=\"Point { x: 1, y: 2 }\"\n");
}

struct EscapeCase {
  std::string value;
  std::string written;  // the field as it appears in the line
};

TEST(LogLine, TextFromOutsideCannotForgeLinesOrDriveTheTerminal) {
  const std::vector<EscapeCase> cases = {
      {"plain", "plain"},
      {"x\n2025-03-14T00:00:00.000000Z ERROR tovel::app: forged",
       "\"x\\n2025-03-14T00:00:00.000000Z ERROR tovel::app: forged\""},
      {"cr\rlf", "\"cr\\rlf\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"del\x7f", "\"del\\x7f\""},
      {"tab\there", "\"tab\\there\""},
      {"nul" + std::string(1, '\0') + "x", "\"nul\\x00x\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"k=v", "\"k=v\""},
      {"next\xc2\x85line", "\"next\\u{85}line\""},      // NEL
      {"csi\xc2\x9b" "31m", "\"csi\\u{9b}31m\""},        // 8-bit CSI
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u{2028}ps\\u{2029}\""},
      {"rlo\xe2\x80\xae" "abc", "\"rlo\\u{202e}abc\""},
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"cut\xe2\x82", "\"cut\\xe2\\x82\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // ordinary UTF-8 stays as it is
  };
  for (const EscapeCase& c : cases) {
    Captured cap;
    cap.logger.write(Level::Info, "tovel::diagnostics", "frontend line", {{"source", c.value}});
    const auto lines = cap.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The first line break is also the last character, so the record holds exactly one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.written;
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_THAT(line, HasSubstr(" source=" + c.written + "\n"));
  }
}

TEST(LogLine, MessageTargetAndNamesAreEscapedToo) {
  Captured c;
  // The message is escaped but not quoted, although it contains spaces. The domain and the field
  // name go through the same escaping.
  c.logger.write(Level::Error, "glib::Bad\nDomain", "sent text\n2025-01-01T00:00:00.000000Z  INFO x: forged",
                 {{"we\x1bird", 1}});
  const auto lines = c.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_THAT(lines[0], HasSubstr("glib::Bad\\nDomain: sent text\\n2025-01-01T00:00:00.000000Z  INFO x: forged "
                                  "we\\x1bird=1\n"));
}

TEST(LogLine, ColourOnlyWhereWanted) {
  // The argument tells the logger whether this sink wants colour. Both kinds hang on one logger
  // here, so one record has to be laid out both ways.
  auto plain = std::make_shared<MemorySink>(false);
  auto coloured = std::make_shared<MemorySink>(true);
  FakeClock clock{kLateEvening};
  Logger logger(Filter::defaults(), {coloured, plain}, clock);
  logger.write(Level::Error, "tovel::app", "failed", {{"n", 1}});
  EXPECT_THAT(plain->text(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(coloured->text(), HasSubstr("\x1b[31mERROR\x1b[0m"));
  // The same record apart from the colour codes.
  std::string stripped;
  const std::string text = coloured->text();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      // Leaves i on the m that ends the colour code; the loop's ++i then steps past it.
      i = text.find('m', i);
      continue;
    }
    stripped += text[i];
  }
  EXPECT_EQ(stripped, plain->text());
}

TEST(LogLine, TimestampsAreUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // Half a second plus 499,999 microseconds is .999999, the last value before midnight.
  EXPECT_EQ(format_timestamp(kLateEvening + microseconds{499'999}), "2025-03-14T23:59:59.999999Z");
  // Times before 1970 have to round down to the earlier second and day. Rounding towards zero
  // would give a wrong date or a negative fraction.
  EXPECT_EQ(format_timestamp(system_clock::time_point{} - microseconds{1}), "1969-12-31T23:59:59.999999Z");
}

// ---- the filter comes first ----------------------------------------------------

TEST(LogLogger, FilteredRecordsFormatNothing) {
  std::atomic<int> formatted{0};
  Captured c(Filter::parse("tovel::app=info").value());
  // This record fails on its level. The next one is an error but fails on its target, because the
  // filter has no bare level to cover other targets.
  c.logger.write(Level::Debug, "tovel::app", "dropped", {{"value", Costly{&formatted}}});
  c.logger.write(Level::Error, "tovel::other", "dropped", {{"value", Costly{&formatted}}});
  EXPECT_EQ(formatted.load(), 0);
  EXPECT_TRUE(c.sink->lines().empty());
  c.logger.write(Level::Info, "tovel::app::x", "kept", {{"value", Costly{&formatted}}});
  EXPECT_EQ(formatted.load(), 1);
  EXPECT_EQ(c.sink->lines().size(), 1u);
}

TEST(LogLogger, ProcessWideFunctionsUseTheInstalledLogger) {
  auto sink = std::make_shared<MemorySink>();
  {
    // The logger is installed for this block only. Its sink is held outside, so the lines can
    // still be read once the scope has ended.
    ScopedLogger scope(std::make_shared<Logger>(Filter::parse("info").value(), std::vector<std::shared_ptr<Sink>>{sink}));
    EXPECT_TRUE(log::enabled("tovel::x", Level::Info));
    EXPECT_FALSE(log::enabled("tovel::x", Level::Debug));
    log::error("tovel::x", "e");
    log::warn("tovel::x", "w");
    log::info("tovel::x", "i", {{"k", 1}});
    log::debug("tovel::x", "d");
    log::trace("tovel::x", "t");
  }
  log::error("tovel::x", "after the scope");
  const auto lines = sink->lines();
  // Error, warn and info pass; debug and trace lie below the info filter, and the record written
  // after the scope no longer reaches this sink.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR tovel::x: e\n"));
  EXPECT_THAT(lines[1], HasSubstr(" WARN tovel::x: w\n"));
  EXPECT_THAT(lines[2], HasSubstr(" INFO tovel::x: i k=1\n"));
}

// ---- files ---------------------------------------------------------------------

TEST(LogFiles, RotatesAtUtcMidnight) {
  TempDir dir;
  FakeClock clock{kLateEvening};
  auto file = DailyFileSink::open(dir.path(), clock.now(), [](std::string_view) {}).value();
  Logger logger(Filter::defaults(), {file}, clock);
  logger.write(Level::Info, "tovel::app", "before midnight");
  // Midnight itself belongs to the new day. The half second since the first record is enough to
  // rotate, because the date decides and not the time gone by.
  clock.set(sys_days{year{2025} / March / 15});
  logger.write(Level::Info, "tovel::app", "at midnight");
  clock.advance(hours{1});
  logger.write(Level::Info, "tovel::app", "after midnight");

  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"tovel.2025-03-14.log", "tovel.2025-03-15.log"}));
  const std::string day1 = read_file(dir.path() / "tovel.2025-03-14.log");
  const std::string day2 = read_file(dir.path() / "tovel.2025-03-15.log");
  EXPECT_THAT(day1, HasSubstr("before midnight"));
  EXPECT_THAT(day1, Not(HasSubstr("midnight\n2")));  // only one record
  EXPECT_TRUE(day2.starts_with("2025-03-15T00:00:00.000000Z  INFO tovel::app: at midnight\n")) << day2;
  EXPECT_THAT(day2, HasSubstr("after midnight"));
  EXPECT_EQ(file->current_path(), dir.path() / "tovel.2025-03-15.log");
}

TEST(LogFiles, StartUpKeepsTheThirteenNewestAndTodaysFile) {
  TempDir dir;
  const sys_days today{year{2025} / March / 14};
  // Fifteen old files, from 27 February to 13 March. With today's file there is room for thirteen
  // of them, so opening removes those of 27 and 28 February.
  for (int i = 15; i >= 1; --i) std::ofstream(dir.path() / day_name(today - days{i})) << "old\n";
  // This file and the folder and link below have to survive the clean-up, and they take none of
  // the fourteen places. The last two have the right start and ending but are not regular files.
  std::ofstream(dir.path() / "notes.log") << "not ours\n";
  fs::create_directory(dir.path() / "tovel.folder.log");
  fs::create_symlink(dir.path() / "notes.log", dir.path() / "tovel.link.log");

  std::vector<std::string> reports;
  FakeClock clock{system_clock::time_point(today) + hours{8}};
  auto file = DailyFileSink::open(dir.path(), clock.now(), [&](std::string_view l) { reports.emplace_back(l); });
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(reports.empty());

  std::set<std::string> expected{"notes.log", "tovel.folder.log", "tovel.link.log", day_name(today)};
  for (int i = 13; i >= 1; --i) expected.insert(day_name(today - days{i}));
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(LogFiles, RunningForWeeksKeepsFourteenFiles) {
  TempDir dir;
  // Twenty days from here end on 11 March.
  const sys_days start{year{2025} / February / 20};  // crosses the end of February
  FakeClock clock{system_clock::time_point(start)};
  auto file = DailyFileSink::open(dir.path(), clock.now(), [](std::string_view) {}).value();
  Logger logger(Filter::defaults(), {file}, clock);
  // The sink is opened only once, on the first day, so old files have to be removed while it runs
  // and not just at start-up.
  for (int day = 0; day < 20; ++day) {
    clock.set(system_clock::time_point(start + days{day}) + hours{12});
    logger.write(Level::Info, "tovel::app", "tick", {{"day", day}});
  }
  std::set<std::string> expected;
  // Days 6 to 19 are the fourteen newest, 26 February to 11 March.
  for (int day = 6; day < 20; ++day) expected.insert(day_name(start + days{day}));
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_THAT(read_file(dir.path() / day_name(start + days{19})), HasSubstr("tick day=19\n"));
}

TEST(LogFiles, ANewDayFileThatCannotBeCreatedKeepsThePreviousOne) {
  TempDir dir;
  FakeClock clock{kLateEvening};
  std::vector<std::string> reports;
  auto file =
      DailyFileSink::open(dir.path(), clock.now(), [&](std::string_view l) { reports.emplace_back(l); }).value();
  Logger logger(Filter::defaults(), {file}, clock);
  fs::create_directory(dir.path() / "tovel.2025-03-15.log");  // the name is taken by a folder
  clock.set(sys_days{year{2025} / March / 15});
  logger.write(Level::Info, "tovel::app", "still written");

  // The failed change of day is reported once, and the record goes to the file that is still open,
  // so nothing is lost.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("Couldn't create writer for logs: ")) << reports[0];
  EXPECT_THAT(read_file(dir.path() / "tovel.2025-03-14.log"), HasSubstr("still written"));
  // No report for every record until the next try a minute later.
  logger.write(Level::Info, "tovel::app", "again");
  EXPECT_EQ(reports.size(), 1u);
  // The folder has to go before the clock moves on, or the next try would fail again. Two minutes
  // is past the one-minute wait, so the next record opens the new day's file.
  fs::remove(dir.path() / "tovel.2025-03-15.log");
  clock.advance(minutes{2});
  logger.write(Level::Info, "tovel::app", "moved on");
  EXPECT_THAT(read_file(dir.path() / "tovel.2025-03-15.log"), HasSubstr("moved on"));
}

TEST(LogFiles, AFailedFileWriteIsReportedAndStdoutStillGetsTheRecord) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make writes fail";
  TempDir dir;
  // /dev/full can be opened, but writes to it fail for lack of space. The link carries the day's
  // file name, so opening the sink succeeds and the failure comes with the first record.
  fs::create_symlink("/dev/full", dir.path() / "tovel.2025-03-14.log");
  FakeClock clock{kLateEvening};
  std::vector<std::string> reports;
  auto file =
      DailyFileSink::open(dir.path(), clock.now(), [&](std::string_view l) { reports.emplace_back(l); }).value();
  auto out = std::make_shared<MemorySink>();
  Logger logger(Filter::defaults(), {out, file}, clock);
  logger.write(Level::Info, "tovel::app", "disk is full");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("writing a log record to the file failed: ")) << reports[0];
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_THAT(out->lines()[0], HasSubstr("disk is full"));
}

TEST(LogFiles, ConcurrentRecordsStayWhole) {
  TempDir dir;
  // The clock stays at 22:59:59.5, so no rotation happens and every line starts with the same
  // timestamp.
  FakeClock clock{kLateEvening - hours{1}};
  auto file = DailyFileSink::open(dir.path(), clock.now(), [](std::string_view) {}).value();
  auto memory = std::make_shared<MemorySink>();
  Logger logger(Filter::defaults(), {memory, file}, clock);
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own letter and length: thread 3 writes 130 times d. A line mixed from
      // two threads would therefore fail the check of its ending below.
      const std::string padding(100 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) logger.write(Level::Info, "tovel::worker", "working", {{"t", t}, {"pad", padding}});
    });
  }
  for (auto& th : threads) th.join();

  // The sink is still open at this point, so each record has to be in the file by the time write
  // returns.
  const std::string text = read_file(file->current_path());
  std::istringstream in(text);
  std::string line;
  std::map<int, int> per_thread;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with("2025-03-14T22:59:59.500000Z  INFO tovel::worker: working t=")) << line;
    // Reads a single digit, which is enough while kThreads is at most 10.
    const int t = line[line.find(" t=") + 3] - '0';
    EXPECT_TRUE(line.ends_with(" pad=" + std::string(100 + t * 10, static_cast<char>('a' + t)))) << line;
    ++per_thread[t];
  }
  ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [t, n] : per_thread) EXPECT_EQ(n, kRecords) << t;
  EXPECT_EQ(memory->lines().size(), static_cast<std::size_t>(kThreads * kRecords));
}

// ---- set-up ----------------------------------------------------------------------

TEST(LogSetup, WritesToStdoutAndTheDayFileInAPrivateFolder) {
  TempDir dir;
  // Neither of the two folders exists yet, so set-up has to create both.
  const fs::path logs = dir.path() / "state" / "logs";
  FakeClock clock{kLateEvening};
  auto out = std::make_shared<MemorySink>(true);
  const SetupOutcome outcome = build_logging(
      {.logs_dir = logs, .env = env_of({}), .clock = &clock, .stdout_sink = out, .report = [](std::string_view) {}});
  ASSERT_TRUE(outcome.file_output);
  outcome.logger->write(Level::Info, "tovel::app", "resolved tovel paths", {{"version", "0.1.0"}});
  outcome.logger->write(Level::Debug, "tovel::app", "not at the default level");

  // The mask leaves just the read, write and execute bits. They have to be exactly 0700: full
  // access for the owner and none for anyone else.
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string file = read_file(logs / "tovel.2025-03-14.log");
  // Comparing the whole file also shows that the debug record was dropped and that the colour of
  // the stdout sink doesn't reach the file.
  EXPECT_EQ(file, "2025-03-14T23:59:59.500000Z  INFO tovel::app: resolved tovel paths version=0.1.0\n");
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_THAT(out->lines()[0], HasSubstr("resolved tovel paths"));
}

TEST(LogSetup, UnusableFolderWarnsOnStdoutAndLoggingGoesOn) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::optional<fs::path> logs;
  };
  // Three ways to have no folder: its parent is a file, the path itself is a file, or there is no
  // path at all.
  for (const Case& c : {Case{dir.path() / "file" / "logs"}, Case{dir.path() / "file"}, Case{std::nullopt}}) {
    auto out = std::make_shared<MemorySink>();
    FakeClock clock{kLateEvening};
    const SetupOutcome outcome =
        build_logging({.logs_dir = c.logs, .env = env_of({}), .clock = &clock, .stdout_sink = out});
    EXPECT_FALSE(outcome.file_output);
    outcome.logger->write(Level::Info, "tovel::app", "still running");
    const auto lines = out->lines();
    // The warning is written during set-up, so it comes before the first record of the caller.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "2025-03-14T23:59:59.500000Z  WARN tovel::kernel::log: file logging unavailable; continuing with stdout "
              "only\n");
    EXPECT_THAT(lines[1], HasSubstr("still running"));
  }
  // A failed set-up leaves nothing behind in the folder.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

TEST(LogSetup, EmptyTovelLogLogsNothingAtAll) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // With the first path the file can't be opened, and the empty filter drops even the warning
  // about that. With the second path logging to a file is possible, but nothing passes the filter.
  for (const std::optional<fs::path>& logs : {std::optional<fs::path>(dir.path() / "file" / "logs"),
                                              std::optional<fs::path>(dir.path() / "logs")}) {
    auto out = std::make_shared<MemorySink>();
    const SetupOutcome outcome =
        build_logging({.logs_dir = logs, .env = env_of({{"TOVEL_LOG", ""}}), .stdout_sink = out});
    outcome.logger->write(Level::Error, "tovel::app", "an error");
    EXPECT_TRUE(out->lines().empty());
    if (outcome.file_output) {
      // The day's file may exist without any record, so its size is checked and not its absence.
      for (const auto& e : fs::directory_iterator(*logs)) EXPECT_EQ(fs::file_size(e.path()), 0u);
    }
  }
}

TEST(LogSetup, RealStdoutGetsTheWarningUncolouredWithNoColor) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  ::testing::internal::CaptureStdout();
  // With no stdout sink passed in, set-up makes its own for the real standard output. The capture
  // has to start first, because the warning is written during this call.
  const SetupOutcome outcome =
      build_logging({.logs_dir = dir.path() / "file" / "logs", .env = env_of({{"NO_COLOR", "1"}})});
  outcome.logger->write(Level::Info, "tovel::app", "goes on");
  const std::string captured = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(captured, HasSubstr("  WARN tovel::kernel::log: file logging unavailable; continuing with stdout only\n"));
  EXPECT_THAT(captured, HasSubstr("  INFO tovel::app: goes on\n"));
  EXPECT_THAT(captured, Not(HasSubstr("\x1b")));
}

TEST(LogSetup, NoColorDecidesTheColourOfStdout) {
  // Any text that isn't empty turns colour off, even 0, while an empty value counts as unset. The
  // captured output is no terminal and still gets colour in the first two cases, so this variable
  // alone decides here.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"0", false}};
  for (const auto& [value, colour] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["NO_COLOR"] = *value;
    ::testing::internal::CaptureStdout();
    // Without a folder, set-up writes its warning, which gives each case a line to look at.
    build_logging({.logs_dir = std::nullopt, .env = env_of(vars)});
    const std::string captured = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(captured, HasSubstr("file logging unavailable; continuing with stdout only"));
    EXPECT_EQ(captured.find('\x1b') != std::string::npos, colour) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tovel::log
