// The debouncer's timing core on an injected clock: nothing here sleeps.

#include <gtest/gtest.h>

#include "features/watch/debounce.hpp"

namespace tovel::watch {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// Checks when the debouncer releases collected watch events and in what shape, on time points the
// tests make up. Events go in through push, take_due(t) answers what is due at t, and take_all
// empties the core whatever the time. A batch holds either events or errors, so the tests read it
// with std::get, which throws on the wrong side.
WatchOutputs one_event(EventKind kind, const char* path) {
  WatchOutputs out;
  out.events.push_back(WatchEvent{kind, EventDetail::File, {path}, false, {}});
  return out;
}

// Ticks every 50 ms from `from` up to `until`; answers the time of the first tick that delivers.
std::optional<Time> first_delivery(DebounceCore& core, Time from, Time until, std::vector<WatchBatch>& got) {
  for (Time t = from; t <= until; t += 50ms) {
    got = core.take_due(t);
    // `got` is overwritten at every tick, so a run without a delivery leaves it empty, with
    // nothing from an earlier call.
    if (!got.empty()) return t;
  }
  return std::nullopt;
}

TEST(DebounceCore, GoesOutAtTheFirstTickAfterTwoHundredQuietMilliseconds) {
  struct Case {
    const char* label;
    std::vector<std::chrono::milliseconds> pushes;  // times of the events
    std::chrono::milliseconds delivered;            // first delivering tick
  };
  // The expected time is the last push plus 200 ms, rounded up to the 50 ms grid: 30 + 200 = 230
  // gives 250, 5 + 200 = 205 gives 250, and 300 + 200 = 500 is already a tick.
  const Case cases[] = {
      {"one event", {0ms}, 200ms},
      {"event off the tick grid", {30ms}, 250ms},
      {"two events 5 ms apart", {0ms, 5ms}, 250ms},
      {"events 150 ms apart keep extending", {0ms, 150ms, 300ms}, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DebounceCore core;
    const Time t0{};
    std::vector<WatchBatch> got;
    Time now = t0;
    std::size_t next = 0;
    std::optional<Time> when;
    // Interleave the pushes with ticks, as the thread would.
    for (; now <= t0 + 3000ms; now += 5ms) {
      // Pushes go in before the tick of the same instant, so the push at 150 ms extends the wait
      // before that tick looks. Push times must be multiples of the 5 ms step, or `now` would be
      // later than the listed time.
      while (next < c.pushes.size() && t0 + c.pushes[next] <= now) {
        core.push(one_event(EventKind::Create, "/v/a.md"), now);
        ++next;
      }
      if ((now - t0) % 50ms == 0ms) {
        got = core.take_due(now);
        if (!got.empty()) {
          when = now;
          break;
        }
      }
    }
    ASSERT_TRUE(when.has_value());
    EXPECT_EQ(*when - t0, c.delivered);
    ASSERT_EQ(got.size(), 1u);
    // Repeats of one event are kept once; different events all stay in the one batch.
    EXPECT_EQ(std::get<std::vector<WatchEvent>>(got[0]).size(), 1u);
    EXPECT_TRUE(core.empty());
  }
}

TEST(DebounceCore, AnEditorSaveStaysInOneBatch) {
  DebounceCore core;
  const Time t0{};
  core.push(one_event(EventKind::Create, "/v/.tovel-write-abc"), t0);
  core.push(one_event(EventKind::Modify, "/v/.tovel-write-abc"), t0 + 1ms);
  core.push(one_event(EventKind::Remove, "/v/a.md"), t0 + 2ms);
  core.push(one_event(EventKind::Create, "/v/a.md"), t0 + 3ms);
  // The last push is at 3 ms, so the batch is due from 203 ms: too early at 150, ready at 250. The
  // four events differ in kind or path, so none counts as a repeat.
  EXPECT_TRUE(core.take_due(t0 + 150ms).empty());
  auto got = core.take_due(t0 + 250ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<std::vector<WatchEvent>>(got[0]).size(), 4u);
}

TEST(DebounceCore, ANeverPausingStreamGoesOutAfterTwoSeconds) {
  DebounceCore core;
  const Time t0{};
  std::vector<WatchBatch> got;
  std::optional<Time> when;
  int pushed = 0;
  for (Time t = t0; t <= t0 + 5000ms; t += 50ms) {
    // A push every 50 ms never leaves 200 ms of quiet, so the limit counted from the first push
    // ends the wait. Pushes at 0, 50, ... 2000 ms make 41 events; alternating the path keeps
    // neighbours different, and all 41 must arrive.
    core.push(one_event(EventKind::Modify, pushed % 2 ? "/v/a.md" : "/v/b.md"), t);
    ++pushed;
    got = core.take_due(t);
    if (!got.empty()) {
      when = t;
      break;
    }
  }
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(*when - t0, 2000ms);
  EXPECT_EQ(std::get<std::vector<WatchEvent>>(got[0]).size(), static_cast<std::size_t>(pushed));
}

TEST(DebounceCore, TooManyEventsBecomeOneRescan) {
  DebounceCore core(DebounceTimings{200ms, 50ms, 2000ms, 10});
  const Time t0{};
  // The paths differ, so dropping repeats cannot bring 25 events under the limit of 10.
  for (int i = 0; i < 25; ++i) core.push(one_event(EventKind::Create, ("/v/" + std::to_string(i)).c_str()), t0);
  std::vector<WatchBatch> got;
  ASSERT_TRUE(first_delivery(core, t0, t0 + 1000ms, got));
  ASSERT_EQ(got.size(), 1u);
  const auto& events = std::get<std::vector<WatchEvent>>(got[0]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].rescan);
  EXPECT_TRUE(core.empty());
  // Ten events are still delivered as they are.
  for (int i = 0; i < 10; ++i) core.push(one_event(EventKind::Create, ("/v/" + std::to_string(i)).c_str()), t0);
  ASSERT_TRUE(first_delivery(core, t0, t0 + 1000ms, got));
  EXPECT_EQ(std::get<std::vector<WatchEvent>>(got[0]).size(), 10u);
}

TEST(DebounceCore, ErrorsGoOutAsTheirOwnBatchFirst) {
  DebounceCore core;
  const Time t0{};
  core.push(one_event(EventKind::Create, "/v/a.md"), t0);
  WatchOutputs err;
  err.errors.push_back(watch_error_from_errno(ENOSPC, {"/v/deep"}));
  core.push(std::move(err), t0 + 10ms);
  // The error was pushed 10 ms after the event and still has to come out ahead of it.
  auto got = core.take_all();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<std::vector<WatchError>>(got[0]));
  EXPECT_EQ(std::get<std::vector<WatchError>>(got[0])[0].cls, WatchErrorClass::MaxFilesWatch);
  EXPECT_EQ(std::get<std::vector<WatchEvent>>(got[1]).size(), 1u);
  EXPECT_TRUE(core.take_all().empty());
}

}  // namespace
}  // namespace tovel::watch
