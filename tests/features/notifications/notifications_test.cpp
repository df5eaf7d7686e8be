// The notification settings and the reconcile through the headless application: the real
// configuration store and session file, commands invoked as the window sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "features/capture/drain/clock.hpp"
#include "features/capture/drain/drain.hpp"
#include "features/files/context.hpp"
#include "features/files/device_offset.hpp"
#include "features/notifications/reconcile.hpp"
#include "features/session/store.hpp"
#include "features/settings/modules.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "support/file_bytes.hpp"

namespace tovel::notifications {
namespace {

using namespace std::chrono_literals;
using tovel::testing::Harness;
using tovel::testing::Reply;

// The comments, the blank line and the odd spacing are the point of this text: a writer that
// parsed the file and printed it afresh would lose them, and the byte comparisons below would show
// it.
constexpr std::string_view kKeptText =
    "version = 1\n# hand-written\n[tasks]\nday_starts = \"05:30\"  # early riser\n\n[editor]\nspell_check = true\n";

// Each test gets a fresh fixture and with it a fresh Harness, so the config file, the stored
// offset and any writer set on the state do not pass from one test to the next. The helpers look
// the managed states up through the harness on every call and hold nothing themselves.
class NotificationSettings : public ::testing::Test {
 protected:
  // Replaces the whole file behind the application's back and then reloads, because the commands
  // answer from the document held in AppState. The ASSERT ends only this helper; the calling test
  // goes on.
  void config(std::string_view text) {
    tovel::testing::spit(config_path(), text);
    ASSERT_TRUE(state().reload_from_disk());
  }
  std::string config_text() { return tovel::testing::slurp(config_path()); }
  std::filesystem::path config_path() { return h.environment().at("TOVEL_CONFIG"); }
  AppState& state() { return *h.app().states().get<AppState>(); }
  // Reads the offset that the commands stored, so a test can tell whether a refused command
  // touched it.
  std::optional<std::int32_t> offset() { return h.app().states().get<files::DeviceOffset>()->current(); }
  // The offset is 64 bits wide here, though the stored one has 32, so that a test can send a value
  // that does not fit.
  Reply set(Json settings, std::int64_t offset = 0) {
    return h.invoke("set_notification_settings", {{"settings", std::move(settings)}, {"utcOffsetMinutes", offset}});
  }

  Harness h;
};

TEST_F(NotificationSettings, GetAnswersTheDefaultsWithTheTaskDayStart) {
  // Replies are compared as dumped text, which pins the key order too. A malformed time is not an
  // error on reading: "5:30" as the day start gives the default "00:00", and "25:00" as the
  // reminder time gives null. The last case shows that an inline table is read like a
  // [notifications] section.
  const struct {
    std::string_view config;
    std::string_view reply;
  } cases[] = {
      {kKeptText,
       R"({"enabled":false,"time_of_day":null,"default_time_of_day":"05:30","permission":"unsupported"})"},
      {"[tasks]\nday_starts = \"5:30\"\n",
       R"({"enabled":false,"time_of_day":null,"default_time_of_day":"00:00","permission":"unsupported"})"},
      {"[notifications]\nenabled = true\ntime_of_day = \"25:00\"\n",
       R"({"enabled":true,"time_of_day":null,"default_time_of_day":"00:00","permission":"unsupported"})"},
      {"notifications = { time_of_day = \"21:05\" }\n[tasks]\nday_starts = \"23:59\"\n",
       R"({"enabled":false,"time_of_day":"21:05","default_time_of_day":"23:59","permission":"unsupported"})"},
  };
  for (const auto& c : cases) {
    config(c.config);
    Reply r = h.invoke("get_notification_settings");
    ASSERT_TRUE(r.ok) << c.config << r.value.dump();
    EXPECT_EQ(r.value.dump(), c.reply) << c.config;
  }
}

TEST_F(NotificationSettings, SetWritesTheSectionAndKeepsEveryOtherByte) {
  config(kKeptText);
  // The "sound" key is not one the command stores: it is accepted without an error and must be
  // absent from the file below.
  Reply on = set({{"enabled", true}, {"time_of_day", "07:15"}, {"sound", "chime"}}, 60);
  ASSERT_TRUE(on.ok) << on.value.dump();
  EXPECT_EQ(on.value.dump(),
            R"({"enabled":true,"time_of_day":"07:15","default_time_of_day":"05:30","permission":"unsupported"})");
  // The new section goes after the old text, set off by one blank line, and the old text stays as
  // it was down to its comments.
  EXPECT_EQ(config_text(), std::string(kKeptText) + "\n[notifications]\nenabled = true\ntime_of_day = \"07:15\"\n");
  // Saving settings also stores the offset sent with them.
  EXPECT_EQ(offset(), 60);

  // No time (missing or null) removes the key; an empty object switches reminders off.
  for (const Json& settings : {Json{{"enabled", true}}, Json{{"enabled", true}, {"time_of_day", nullptr}}}) {
    // Puts the time back before each round. Without this the second round would start with no key
    // in the file and prove nothing about its removal.
    ASSERT_TRUE(set({{"enabled", true}, {"time_of_day", "07:15"}}).ok);
    Reply r = set(settings);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["time_of_day"], nullptr);
    EXPECT_EQ(config_text(), std::string(kKeptText) + "\n[notifications]\nenabled = true\n") << settings.dump();
  }
  ASSERT_TRUE(set(Json::object()).ok);
  EXPECT_EQ(config_text(), std::string(kKeptText) + "\n[notifications]\nenabled = false\n");
}

TEST_F(NotificationSettings, RefusalsLeaveTheFileAndTheOffsetAsTheyWere) {
  config("[notifications]\nenabled = true\ntime_of_day = \"06:30\"\n");
  // Stores -300 first. The refused calls below send 60, so a refusal that still stored its offset
  // would be noticed.
  ASSERT_TRUE(h.invoke("reconcile_notifications", {{"utcOffsetMinutes", -300}}).ok);
  const std::string before = config_text();
  // The form is strict: two digits for the hour, no seconds, hours up to 23 and minutes up to 59.
  for (std::string_view bad : {"7:15", "06:00:00", "24:00", "12:60", ""}) {
    Reply r = set({{"enabled", true}, {"time_of_day", bad}}, 60);
    ASSERT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value["kind"], "InvalidTimeOfDay") << bad;
    EXPECT_EQ(r.value["message"], "Enter a time as HH:MM, for example 06:00.") << bad;
  }
  // A failed write of the file.
  state().set_writer_for_tests([](const std::filesystem::path&, std::string_view) -> Result<void> {
    return std::unexpected(AppError::io_errno(ENOSPC));
  });
  // The settings themselves are valid here, so the refusal can come only from the writer, which
  // reports a full disk.
  Reply failed = set({{"enabled", false}}, 60);
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "Io") << failed.value.dump();
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(offset(), -300);
  // The held document did not take the refused edit either.
  EXPECT_EQ(h.invoke("get_notification_settings").value["time_of_day"], "06:30");

  // Arguments the command cannot take.
  for (const Json& settings : {Json{{"enabled", "yes"}}, Json{{"time_of_day", 715}}, Json("on")}) {
    // Arguments of the wrong type fail with a plain string, while the refusals above carry an
    // object with "kind" and "message".
    Reply r = set(settings);
    ASSERT_FALSE(r.ok) << settings.dump();
    EXPECT_TRUE(r.value.is_string()) << r.value.dump();
  }
  // 2147483648 is one more than a signed 32-bit integer holds, so it is refused instead of
  // wrapping to a negative offset.
  EXPECT_FALSE(set({{"enabled", true}}, 2147483648).ok);
  EXPECT_EQ(offset(), -300);
}

TEST_F(NotificationSettings, ASectionThatIsNoTableIsAConfigError) {
  config("notifications = 3\n");
  // Both directions must refuse: a set that treated the number as an empty section would overwrite
  // what the user wrote.
  for (Reply r : {h.invoke("get_notification_settings"), set({{"enabled", true}})}) {
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "Config") << r.value.dump();
  }
  // Read as a section but not a table a key can be written into.
  config("notifications = [true, \"06:00\"]\n");
  Reply r = set({{"enabled", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "config error: `notifications` is not a table");
  EXPECT_EQ(config_text(), "notifications = [true, \"06:00\"]\n");
}

// Runs `call` on another thread while the test holds the planner's lock. Answers whether the call
// ended without the lock (a call that plans waits for it); the lock is free again on return.
bool ends_while_planner_busy(Harness& h, std::function<void()> call) {
  // The lock is taken before the thread starts, so the call cannot get past it first.
  auto held = h.app().states().get<NotificationLock>()->hold();
  // The async policy forces a real thread. A deferred call would not start until get(), and the
  // wait below would never see it ready.
  auto done = std::async(std::launch::async, std::move(call));
  // The answer is taken while the lock is still held; after the unlock every call would finish and
  // the two cases would look alike.
  const bool ended = done.wait_for(200ms) == std::future_status::ready;
  // The unlock must come before get(), or a call waiting for the lock would never end and neither
  // would the test.
  held.unlock();
  done.get();
  return ended;
}

TEST_F(NotificationSettings, TheChangeHookPlansOnceTheOffsetIsKnown) {
  // This is the hook that note changes go through; calling it directly spares the test a real file
  // change.
  auto hook = h.app().states().get<files::NoteServices>()->reconcile_notifications_after_change;
  ASSERT_TRUE(hook);
  auto after_change = [&] { hook("vault-1"); };
  auto report = [&](std::int64_t minutes) {
    return [this, minutes] { ASSERT_TRUE(h.invoke("reconcile_notifications", {{"utcOffsetMinutes", minutes}}).ok); };
  };

  // Nothing known yet: a change plans nothing. No active vault in the saved session: the report
  // stores the offset and plans nothing either.
  EXPECT_TRUE(ends_while_planner_busy(h, after_change));
  EXPECT_TRUE(ends_while_planner_busy(h, report(60)));
  EXPECT_EQ(offset(), 60);
  // The offset alone is enough for the hook, which is handed its vault. The report above had to
  // find an active vault in the saved session, and there was none.
  EXPECT_FALSE(ends_while_planner_busy(h, after_change));

  session::WorkspaceSession saved;
  // With an active vault saved, the next report has something to plan for and therefore waits for
  // the lock.
  saved.active_vault_id = "vault-1";
  ASSERT_TRUE(session::write_workspace_session(*h.app().states().get<WorkspaceSessionStore>(), saved,
                                               modules_config_or_default(state())));
  // 2000 minutes is more than 33 hours, beyond any real time zone, yet it is stored as sent. Only
  // a value that does not fit 32 bits is refused, and the 2000 then stays.
  EXPECT_FALSE(ends_while_planner_busy(h, report(2000)));
  EXPECT_EQ(offset(), 2000);
  Reply too_far = h.invoke("reconcile_notifications", {{"utcOffsetMinutes", 2147483648LL}});
  EXPECT_FALSE(too_far.ok);
  EXPECT_TRUE(too_far.value.is_string()) << too_far.value.dump();
  EXPECT_EQ(offset(), 2000);
}

TEST_F(NotificationSettings, AJournalCaptureFilesOnTheReportedLocalDay) {
  // 2026-12-15T23:30:00Z.
  capture::set_capture_clock_for_tests(capture::CaptureClock{[] { return std::int64_t{1797377400000}; },
                                                             [] { return std::chrono::steady_clock::now(); }});
  // Without a reported offset the day is the UTC one.
  EXPECT_EQ(capture::capture_filing_day(std::nullopt, h.app()), "2026-12-15");
  // An offset of 60 minutes moves 23:30 UTC to 00:30 local time, which is already the 16th.
  ASSERT_TRUE(h.invoke("reconcile_notifications", {{"utcOffsetMinutes", 60}}).ok);
  EXPECT_EQ(capture::capture_filing_day(std::nullopt, h.app()), "2026-12-16");
  // The clock is set through a free function and not on the harness, so it has to be put back by
  // hand.
  capture::set_capture_clock_for_tests(std::nullopt);
}

}  // namespace
}  // namespace tovel::notifications
