/*
 * Checks how GLib log records turn into lines of the program's own logger. Each capturing test
 * builds a Captured, feeds it records and reads the formatted lines back from its memory sink. Two
 * tests call forward_glib_record directly with hand-made fields; the last installs the writer and
 * logs through GLib's own functions, with a ScopedLogger choosing the logger that receives them.
 */
#include "app/glib_log_bridge.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernel/log/log_sinks.hpp"

namespace tovel::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  // Must stay declared before logger: members are initialised in declaration order, and the
  // logger's initialiser copies this pointer.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::Logger> logger;
  explicit Captured(const char* filter)
      : logger(std::make_shared<log::Logger>(log::Filter::parse(filter).value(),
                                             std::vector<std::shared_ptr<log::Sink>>{sink})) {}
};

TEST(GlibLogBridge, LevelsAndTargets) {
  // The fatal and recursion flags don't change the level, and a user-defined level bit falls back
  // to Info.
  const std::vector<std::pair<unsigned, log::Level>> levels = {
      {G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, log::Level::Error},
      {G_LOG_LEVEL_CRITICAL, log::Level::Error},
      {G_LOG_LEVEL_WARNING, log::Level::Warn},
      {G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, log::Level::Warn},
      {G_LOG_LEVEL_MESSAGE, log::Level::Info},
      {G_LOG_LEVEL_INFO, log::Level::Info},
      {G_LOG_LEVEL_DEBUG, log::Level::Debug},
      {1u << G_LOG_LEVEL_USER_SHIFT, log::Level::Info},
  };
  for (const auto& [flags, level] : levels) EXPECT_EQ(glib_log_level(flags), level) << flags;
  EXPECT_EQ(glib_log_target(""), "glib");
  EXPECT_EQ(glib_log_target("GLib-GIO"), "glib::GLib-GIO");
}

TEST(GlibLogBridge, ForwardsMessageDomainAndOwnFieldsOnly) {
  Captured c("info");
  // A length of -1 marks a NUL-terminated string. With length 6, "/org/x abcdef" must be read as
  // "/org/x".
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "GLib-GIO", -1},
      {"PRIORITY", "4", -1},
      {"CODE_FILE", "gdbusproxy.c", -1},
      {"CODE_LINE", "120", -1},
      {"CODE_FUNC", "g_dbus_proxy_new", -1},
      {"MESSAGE", "name lost\n2025-01-01T00:00:00.000000Z ERROR tovel: forged", -1},
      {"OBJECT_PATH", "/org/x abcdef", 6},  // length-delimited, not NUL-terminated
  };
  forward_glib_record(*c.logger, G_LOG_LEVEL_WARNING, fields, G_N_ELEMENTS(fields));
  const auto lines = c.sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The newline in the message comes out as a backslash and an n, so one record stays one line.
  // OBJECT_PATH is appended under its lower-case name, while the priority and source-location
  // fields are left out.
  EXPECT_THAT(lines[0], EndsWith(
                            "  WARN glib::GLib-GIO: name lost\\n2025-01-01T00:00:00.000000Z ERROR tovel: forged "
                            "object_path=/org/x\n"));
  EXPECT_THAT(lines[0], Not(HasSubstr("gdbusproxy")));
  // The timestamp may hold any digits: look for the field, not the number.
  EXPECT_THAT(lines[0], Not(HasSubstr("=120")));
  EXPECT_THAT(lines[0], Not(HasSubstr("code_")));
}

TEST(GlibLogBridge, RecordsPassTheSameFilter) {
  // GLib-GIO falls under glib=warn, so its Info-level message is dropped. Gtk has a looser rule of
  // its own, which GtkX doesn't share: a target matches by whole `::` parts, not by leading
  // letters.
  Captured c("info,glib=warn,glib::Gtk=debug");
  const auto send = [&](const char* domain, unsigned level, const char* message) {
    const GLogField fields[] = {{"GLIB_DOMAIN", domain, -1}, {"MESSAGE", message, -1}};
    forward_glib_record(*c.logger, level, fields, G_N_ELEMENTS(fields));
  };
  send("GLib-GIO", G_LOG_LEVEL_MESSAGE, "dropped");
  send("GLib-GIO", G_LOG_LEVEL_CRITICAL, "kept critical");
  send("Gtk", G_LOG_LEVEL_DEBUG, "kept debug");
  send("GtkX", G_LOG_LEVEL_MESSAGE, "dropped too");
  const auto lines = c.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith("ERROR glib::GLib-GIO: kept critical\n"));
  EXPECT_THAT(lines[1], EndsWith("DEBUG glib::Gtk: kept debug\n"));
}

TEST(GlibLogBridge, InstalledWriterTakesGlibsOwnCalls) {
  Captured c("debug");
  log::ScopedLogger scope(c.logger);
  install_glib_log_bridge();
  install_glib_log_bridge();  // a second call must not reach GLib, which aborts on it
  g_log("TovelTest", G_LOG_LEVEL_WARNING, "count=%d", 5);
  g_log_structured("TovelTest", G_LOG_LEVEL_MESSAGE, "EXTRA", "yes", "MESSAGE", "structured %s", "text");
  // A null domain gives the bare target `glib`, as an empty one does.
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "no domain");
  const auto lines = c.sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith("  WARN glib::TovelTest: count=5\n"));
  EXPECT_THAT(lines[1], EndsWith("  INFO glib::TovelTest: structured text extra=yes\n"));
  EXPECT_THAT(lines[2], EndsWith(" DEBUG glib: no domain\n"));
}

}  // namespace
}  // namespace tovel::app
