// Live drafts: the transcript's lines, and the limiter's timing on a clock the test moves; the held
// emit's thread is run by the test when it chooses.
#include "features/voice/transcribe/draft.hpp"

#include <gtest/gtest.h>

namespace tovel::voice {
namespace {

using namespace std::chrono_literals;

TranscriptSegment seg(std::string text) {
  return TranscriptSegment{std::move(text), std::nullopt, std::nullopt, 0, 900, false};
}

TEST(LiveTranscript, AddsOnlySegmentsWithWords) {
  LiveTranscript t;
  EXPECT_FALSE(t.append({seg("  "), seg("[Music]")}, "en", true, false));
  EXPECT_TRUE(t.segments.empty());
  EXPECT_TRUE(t.lines.empty());
  EXPECT_TRUE(t.append({seg(" hello comma world"), seg("(applause)")}, "en", true, false));
  EXPECT_EQ(t.lines, (std::vector<std::string>{"hello, world"}));  // spoken punctuation applied
  EXPECT_TRUE(t.append({seg("again comma ")}, "en", true, false));
  EXPECT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].text, " hello comma world");  // kept as decoded
  EXPECT_EQ(t.lines, (std::vector<std::string>{"hello, world", "again,"}));
  // With the guard off a bracketed tag is a draft line too.
  EXPECT_TRUE(t.append({seg("[Music]")}, "en", false, true));
  EXPECT_EQ(t.lines.size(), 3u);
}

struct LimiterRig {
  FakeClock clock;
  std::vector<std::function<void()>> threads;  // held emits waiting for their thread
  bool spawn_works = true;
  int emits = 0;
  std::shared_ptr<DraftLimiter> limiter = DraftLimiter::create(
      1s, clock,
      [this](std::function<void()> body) {
        if (!spawn_works) return false;
        threads.push_back(std::move(body));
        return true;
      },
      [this](DraftLimiter::Instant due) {
        if (clock.steady_now() < due) clock.advance(due - clock.steady_now());
      });
  void change() {
    limiter->emit([this] { ++emits; });
  }
};

TEST(DraftLimiter, BurstsCostOneHeldEmit) {
  LimiterRig rig;
  rig.change();
  EXPECT_EQ(rig.emits, 1);  // the first change at once
  rig.clock.advance(100ms);
  rig.change();
  EXPECT_EQ(rig.emits, 1);  // held
  ASSERT_EQ(rig.threads.size(), 1u);
  rig.clock.advance(300ms);
  rig.change();  // rides along
  EXPECT_EQ(rig.threads.size(), 1u);
  const auto start = rig.clock.steady_now() - 400ms;
  rig.threads[0]();
  EXPECT_EQ(rig.emits, 2);
  EXPECT_EQ(rig.clock.steady_now() - start, 1s);  // one interval after the first emit
}

TEST(DraftLimiter, AChangeAfterTheIntervalGoesOutAndTheHeldThreadDoesNothing) {
  LimiterRig rig;
  rig.change();
  rig.clock.advance(100ms);
  rig.change();
  ASSERT_EQ(rig.threads.size(), 1u);
  rig.clock.advance(1500ms);
  rig.change();
  EXPECT_EQ(rig.emits, 2);
  rig.threads[0]();
  EXPECT_EQ(rig.emits, 2);
}

TEST(DraftLimiter, WithoutAThreadTheNextChangeAfterTheIntervalEmits) {
  LimiterRig rig;
  rig.spawn_works = false;
  rig.change();
  rig.clock.advance(100ms);
  rig.change();
  rig.clock.advance(100ms);
  rig.change();
  EXPECT_EQ(rig.emits, 1);
  rig.clock.advance(1s);
  rig.change();
  EXPECT_EQ(rig.emits, 2);
}

}  // namespace
}  // namespace tovel::voice
