// The diagnostics log export over log folders laid out by hand (names, contents, modification
// times, links), on a fixed "now" of 2026-12-16T04:12:20.5Z.
#include "features/diagnostics/log_export.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel::testing::slurp;
using tovel::testing::spit;

// 2026-12-16T04:12:20.5Z.
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 4h +
                                                   12min + 20s + 500ms;

// The log folder is only named here, not made; log() creates it on first use, which lets a test
// begin with no folder at all.
class LogExport : public ::testing::Test {
 protected:
  fs::path log(std::string_view name, std::string_view bytes = "x\n") {
    fs::create_directories(logs);
    spit(logs / std::string(name), bytes);
    return logs / std::string(name);
  }
  // Sets access and modification time alike, to whole seconds, so that two files given the same
  // day compare as equally modified.
  void touch(const fs::path& path, std::chrono::sys_seconds when) {
    const timespec times[2] = {{when.time_since_epoch().count(), 0}, {when.time_since_epoch().count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed plan is
  // reported and gives an empty list.
  std::vector<std::string> planned() {
    auto plan = plan_log_export(logs, kNow);
    EXPECT_TRUE(plan) << plan.error().message();
    std::vector<std::string> names;
    if (plan)
      for (const auto& file : *plan) names.push_back(file.name);
    return names;
  }
  Result<void> export_to(const fs::path& dest) { return export_diagnostics(logs, kNow, {dest.native(), dest}); }

  tovel::testing::TempDir dir;
  fs::path logs = dir.path() / "logs";
};

// Now is 2026-12-16. Logs dated up to the 17th compete for the two day places, and those from the
// 18th on for the single future place. The plan runs from oldest to newest date, whatever order
// the files were made in.
TEST_F(LogExport, PlansTheTwoNewestDayLogsThenTheNewestFutureDatedOne) {
  const auto day = [](unsigned d) { return std::chrono::sys_days{std::chrono::year{2026} / 12 / d}; };
  struct File {
    std::string_view name;
    // Left empty, the file keeps the time it was written, which matters only where two future logs
    // compete.
    std::optional<std::chrono::sys_days> modified = std::nullopt;
  };
  const struct {
    std::string_view what;
    std::vector<File> files;
    std::vector<std::string> plan;
  } cases[] = {
      {"three days", {{"tovel.2026-12-16.log"}, {"tovel.2026-12-14.log"}, {"tovel.2026-12-15.log"}},
       {"tovel.2026-12-15.log", "tovel.2026-12-16.log"}},
      {"one day", {{"tovel.2026-12-16.log"}}, {"tovel.2026-12-16.log"}},
      {"tomorrow is a day log", {{"tovel.2026-12-17.log"}, {"tovel.2026-12-15.log"}, {"tovel.2026-12-16.log"}},
       {"tovel.2026-12-16.log", "tovel.2026-12-17.log"}},
      {"a future log comes third",
       {{"tovel.2026-12-18.log"}, {"tovel.2026-12-14.log"}, {"tovel.2026-12-15.log"}, {"tovel.2026-12-16.log"}},
       {"tovel.2026-12-15.log", "tovel.2026-12-16.log", "tovel.2026-12-18.log"}},
      {"of two future logs the later modified",
       {{"tovel.2027-01-05.log", day(10)}, {"tovel.2026-12-18.log", day(12)}, {"tovel.2026-12-16.log"}},
       {"tovel.2026-12-16.log", "tovel.2026-12-18.log"}},
      {"of two equally modified the later date",
       {{"tovel.2026-12-19.log", day(12)}, {"tovel.2027-01-05.log", day(12)}, {"tovel.2026-12-18.log", day(12)}},
       {"tovel.2027-01-05.log"}},
      {"names that are no log",
       {{"tovel.2026-13-01.log"}, {"tovel.2026-12-15.log.1"}, {"x.2026-12-15.log"}, {"tovel.2026-2-15.log"},
        {"tovel.log"}, {"tovel.2026-12-10.log"}},
       {"tovel.2026-12-10.log"}},
  };
  for (const auto& c : cases) {
    // Each case starts from no folder, so no log of the case before can enter its plan.
    fs::remove_all(logs);
    for (const File& f : c.files) {
      const fs::path p = log(f.name);
      if (f.modified) touch(p, std::chrono::sys_seconds(*f.modified));
    }
    EXPECT_EQ(planned(), c.plan) << c.what;
  }

  // Links and folders with a log's name are not logs.
  fs::remove_all(logs);
  log("tovel.2026-12-10.log");
  spit(dir.path() / "elsewhere.log", "x");
  // The link points to a regular file, so a check that followed it would take it for the newest
  // log.
  fs::create_symlink(dir.path() / "elsewhere.log", logs / "tovel.2026-12-16.log");
  fs::create_directory(logs / "tovel.2026-12-15.log");
  EXPECT_EQ(planned(), std::vector<std::string>{"tovel.2026-12-10.log"});
}

// The marker brings its own line break before it, so a log that does not end in one is still kept
// apart from what follows.
TEST_F(LogExport, TheFileIsTheHeaderThenEachLogAfterItsMarker) {
  const std::string first = "2026-12-15T00:00:01.25Z info tovel::app started\n";
  // Two-byte characters, a CRLF and a missing last line end show that the bytes are copied as they
  // are, with nothing converted or added.
  const std::string second = "2026-12-16T00:00:00.5Z warn tovel::app \xc3\xa9t\xc3\xa9\r\nno end of line";
  log("tovel.2026-12-14.log", "too old\n");
  log("tovel.2026-12-15.log", first);
  log("tovel.2026-12-16.log", second);
  const fs::path dest = dir.path() / "report.txt";
  // Longer than the whole report, so any of the old content left behind would show at the end.
  spit(dest, std::string(20000, 'o'));  // an existing file is replaced whole
  ASSERT_TRUE(export_to(dest));
  // Cuts at the first marker. The CRLF inside the second log is not followed by "=====" and comes
  // later anyway.
  const std::string header = slurp(dest).substr(0, slurp(dest).find("\r\n====="));
  EXPECT_EQ(header,
            "Tovel diagnostics log export\nExported 2026-12-16T04:12:20.5Z\n\nWHAT IS IN THIS FILE\n"
            "This is a copy of Tovel's local log for 2026-12-15 and 2026-12-16.\n"
            "It covers 2026-12-15T00:00:01.25Z through the export above; nothing before that is in here.\n"
            "It contains the names of notes, folders and assets you have opened or synced,\n"
            "along with error messages and file paths. It is not intended to carry the text\n"
            "of your notes, but an error message can occasionally include a fragment of one.\n\n"
            "Please read this file before sharing it, and delete anything you would rather\nnot send.\n");
  // Rebuilds the whole file from its parts, so a byte between or after them, or the 14th's log,
  // would fail the comparison.
  EXPECT_EQ(slurp(dest), header + "\r\n===== BEGIN tovel.2026-12-15.log =====\n" + first +
                             "\r\n===== BEGIN tovel.2026-12-16.log =====\n" + second);

  // One log, which does not begin with a time.
  fs::remove_all(logs);
  log("tovel.2026-12-15.log", "started\n");
  ASSERT_TRUE(export_to(dest));
  const std::string one = slurp(dest);
  // With one log the sentence names one date. "started" is no time, so the text falls back to the
  // start of that day's log.
  EXPECT_NE(one.find("log for 2026-12-15.\nIt covers the start of the 2026-12-15 log through"), std::string::npos);
  EXPECT_TRUE(one.ends_with("\r\n===== BEGIN tovel.2026-12-15.log =====\nstarted\n")) << one;
}

// Space, tab, CR, LF and form feed before the first word are skipped, but a vertical tab is not.
// The time is given as written, offset included. "2026-12-15 00:00:01Z" falls back because its
// first word is only a date, and an opening that ends inside a character falls back although its
// first word is a time.
TEST_F(LogExport, CoversIsTheFirstWordWhenItIsATime) {
  const struct {
    std::string_view opening;
    std::string_view covers;
  } cases[] = {
      {"2026-12-15T00:00:01.25Z info x", "2026-12-15T00:00:01.25Z"},
      {" \t\r\n\f2026-12-15T08:00:00+01:00\tinfo", "2026-12-15T08:00:00+01:00"},
      {"2026-12-15T00:00:01Z", "2026-12-15T00:00:01Z"},
      {"\v2026-12-15T00:00:01Z info", "the start of the 2026-12-15 log"},
      {"info 2026-12-15T00:00:01Z", "the start of the 2026-12-15 log"},
      {"2026-12-15 00:00:01Z info", "the start of the 2026-12-15 log"},
      {"2026-12-15T00:00:01Z caf\xc3", "the start of the 2026-12-15 log"},  // cut inside a character
      {"", "the start of the 2026-12-15 log"},
  };
  for (const auto& c : cases) EXPECT_EQ(covers_text(c.opening, "2026-12-15"), c.covers) << c.opening;
}

// Only trailing zeros go: 500ms is ".5" and a whole second has no fraction, while 1ns keeps its
// eight leading zeros.
TEST_F(LogExport, ExportTimeHasNoTrailingZeros) {
  const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};
  EXPECT_EQ(export_time_text(kNow), "2026-12-16T04:12:20.5Z");
  EXPECT_EQ(export_time_text(midnight), "2026-12-16T00:00:00Z");
  EXPECT_EQ(export_time_text(midnight + 123456789ns), "2026-12-16T00:00:00.123456789Z");
  EXPECT_EQ(export_time_text(midnight + 23h + 59min + 59s + 1ns), "2026-12-16T23:59:59.000000001Z");
}

TEST_F(LogExport, RefusalsTouchNeitherTheDestinationNorTheLogs) {
  const fs::path dest = dir.path() / "report.txt";
  spit(dest, "kept");
  // The first round has no log folder and the second an empty one; both must give the same
  // message.
  for (bool make_folder : {false, true}) {
    if (make_folder) fs::create_directories(logs);
    auto r = export_to(dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no Tovel log files to export yet");
    // The refusal has to come before the destination is opened for writing, since opening would
    // already have emptied it.
    EXPECT_EQ(slurp(dest), "kept");
  }

  const fs::path day = log("tovel.2026-12-16.log", "the log\n");
  const fs::path linked = dir.path() / "linked.txt";
  // The link lies outside the log folder but is the same file as the log, so comparing paths alone
  // would miss it, and writing to it would overwrite the log being exported.
  fs::create_hard_link(day, linked);
  // The "." in the second path is there so that a plain comparison of the parent's text does not
  // match the log folder.
  for (const fs::path& bad : {logs / "report.txt", logs / "." / "report.txt", day, linked}) {
    auto r = export_to(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "the destination is inside Tovel's log directory") << bad;
  }
  EXPECT_FALSE(fs::exists(logs / "report.txt"));
  EXPECT_EQ(slurp(day), "the log\n");
}

TEST_F(LogExport, ADestinationThatIsNoFileGetsTheSameBytes) {
  // More than the 64 KiB a Linux pipe holds by default, so the export can only finish while the
  // reader is taking bytes out.
  log("tovel.2026-12-16.log", std::string(100000, 'a') + "\n");
  const fs::path file = dir.path() / "report.txt";
  ASSERT_TRUE(export_to(file));
  // A pipe takes no file-to-file copy; the bytes go through the buffer instead.
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string piped;
  // Opening a pipe waits for its other end, so reading needs a thread of its own, started before
  // the export. If the export fails without opening the pipe, the reader would wait for good,
  // hence the brief open below.
  std::thread reader([&] { piped = slurp(pipe); });
  auto written = export_to(pipe);
  if (!written) ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable ends the whole program.
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(piped, slurp(file));
}

}  // namespace
}  // namespace tovel::diagnostics
