// The health sidecar: its file, its reading rules, the write throttle and the conditions.
#include <gtest/gtest.h>

#include <optional>

#include "features/history/sidecar.hpp"
#include "kernel/time/clock.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"

namespace tovel::history {
namespace {

using namespace std::chrono_literals;
using tovel::testing::slurp;
using tovel::testing::spit;

// Pairs a sidecar with a clock that moves just when a test advances it, so throttling is tested
// without waiting. The sidecar is addressed by the store's path and keeps its file beside it;
// history.db itself is never created here. on_disk() reads the file afresh, while snapshot() also
// shows tallies not yet written.
struct SidecarFixture {
  tovel::testing::TempDir root{"tovel-history-health"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(testing::kStartSecs))};
  HealthSidecar sidecar{clock};
  std::filesystem::path store() const { return root.path() / "vault" / "history.db"; }
  std::filesystem::path file() const { return root.path() / "vault" / "history-health.json"; }
  std::optional<HealthRecord> on_disk() const { return read_history_health(store()); }
};

TEST(HistoryHealthSidecar, RegisteredActorAloneWritesTheFileInItsFixedForm) {
  SidecarFixture fx;
  // This is 2^64 - 1, the largest actor. It must appear in the file as plain digits, neither
  // negative nor rounded as a double would be.
  const std::uint64_t actors[] = {18446744073709551615u};
  fx.sidecar.register_actors(fx.store(), actors);
  EXPECT_EQ(slurp(fx.file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"causes\": {},\n"
            "  \"machine_actors\": [\n"
            "    18446744073709551615\n"
            "  ]\n"
            "}");
  const auto written = std::filesystem::last_write_time(fx.file());
  spit(fx.file(), slurp(fx.file()));  // same bytes, to see whether a second registration writes
  // Set back an hour after the rewrite, so that any write by the second registration would move
  // the time visibly, however coarse the file system's timestamps are.
  std::filesystem::last_write_time(fx.file(), written - 1h);
  fx.sidecar.register_actors(fx.store(), actors);
  EXPECT_EQ(std::filesystem::last_write_time(fx.file()), written - 1h) << "a known actor writes nothing";
}

TEST(HistoryHealthSidecar, TalliesAreThrottledToOneWriteInFiveSeconds) {
  SidecarFixture fx;
  auto count_on_disk = [&] { return fx.on_disk().value().causes.at("capture-too-large").count; };
  // The causes are recorded at 0, 300 and 600 ms. The first is written at once; the other two fall
  // within five seconds of it and stay in memory, hence 1 on disk and 3 in the snapshot.
  for (int i = 0; i < 3; ++i) {
    fx.sidecar.record_cause(fx.store(), HealthCause::CaptureTooLarge);
    fx.clock.advance(300ms);
  }
  EXPECT_EQ(count_on_disk(), 1u);
  EXPECT_EQ(fx.sidecar.snapshot(fx.store()).causes.at("capture-too-large").count, 3u);
  // The clock already stood at 900 ms, so the fourth cause lands at 5900 ms, past the throttle.
  // Its write brings along the two tallies held back, which makes 4 on disk and explains the 5900
  // in last_at_ms.
  fx.clock.advance(5s);
  fx.sidecar.record_cause(fx.store(), HealthCause::CaptureTooLarge);
  EXPECT_EQ(count_on_disk(), 4u);
  const HealthTally tally = fx.on_disk()->causes.at("capture-too-large");
  EXPECT_EQ(tally.first_at_ms, static_cast<std::uint64_t>(testing::kStartSecs) * 1000);
  EXPECT_EQ(tally.last_at_ms, static_cast<std::uint64_t>(testing::kStartSecs) * 1000 + 5900);
  EXPECT_FALSE(tally.active);

  // A record loaded from the file starts its throttle at the load.
  HealthSidecar later(fx.clock);
  // The new sidecar loads the count of 4 and raises it to 5 in memory, but no time has passed
  // since the load, so the file keeps 4.
  later.record_cause(fx.store(), HealthCause::CaptureTooLarge);
  EXPECT_EQ(count_on_disk(), 4u);
  EXPECT_EQ(later.snapshot(fx.store()).causes.at("capture-too-large").count, 5u);
}

TEST(HistoryHealthSidecar, ConditionsWriteOnEveryChangeAndNothingOtherwise) {
  SidecarFixture fx;
  fx.sidecar.update_flag(fx.store(), HealthCause::NoCoordinate, false);
  EXPECT_FALSE(std::filesystem::exists(fx.file())) << "clearing a condition never set writes nothing";

  struct Step {
    bool active;
    std::uint64_t count;
  };
  // The count goes up when the condition turns on, not while it stays on or when it clears: on
  // gives 1, on again 1, off 1, on once more 2. The steps are one second apart, so a change that
  // waited for the five-second throttle would be missing from the file.
  for (const Step& step : {Step{true, 1}, Step{true, 1}, Step{false, 1}, Step{true, 2}}) {
    fx.clock.advance(1s);
    fx.sidecar.update_flag(fx.store(), HealthCause::NoCoordinate, step.active);
    const HealthTally tally = fx.on_disk().value().causes.at("no-coordinate");
    EXPECT_EQ(tally.active, step.active);
    EXPECT_EQ(tally.count, step.count);
  }
}

TEST(HistoryHealthSidecar, ReadingAcceptsAndRefusesByTheFileRules) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<HealthRecord> expected;
  };
  // A tally lists its count, first time, last time and active flag, in that order. Three
  // differently written files below must all decode to this record.
  const HealthRecord one_cause{1, {{"store-open", {2, 10, 20, true}}}, {7}};
  // Causes and a tally's active flag may be left out and read as empty and false. A missing
  // version, actor list or count refuses the whole file, never just the faulty part. 4294967296 is
  // 2^32, one more than a 32-bit version can hold.
  const Case cases[] = {
      {"canonical", R"({"version":1,"causes":{"store-open":{"count":2,"first_at_ms":10,"last_at_ms":20,"active":true}},"machine_actors":[7]})",
       one_cause},
      {"any key order, unknown keys ignored",
       R"({"machine_actors":[7],"extra":0,"causes":{"store-open":{"active":true,"last_at_ms":20,"first_at_ms":10,"count":2,"x":1}},"version":1})",
       one_cause},
      {"array forms", R"([1,{"store-open":[2,10,20,true]},[7]])", one_cause},
      {"no causes", R"({"version":3,"machine_actors":[]})", HealthRecord{3, {}, {}}},
      {"tally without active",
       R"({"version":1,"causes":{"later-cause":{"count":1,"first_at_ms":1,"last_at_ms":1}},"machine_actors":[]})",
       HealthRecord{1, {{"later-cause", {1, 1, 1, false}}}, {}}},
      {"no version", R"({"causes":{},"machine_actors":[]})", std::nullopt},
      {"no machine_actors", R"({"version":1,"causes":{}})", std::nullopt},
      {"repeated key", R"({"version":1,"version":1,"machine_actors":[]})", std::nullopt},
      {"tally without count", R"({"version":1,"causes":{"a":{"first_at_ms":1,"last_at_ms":1}},"machine_actors":[]})",
       std::nullopt},
      {"negative actor", R"({"version":1,"machine_actors":[-1]})", std::nullopt},
      {"version beyond 32 bits", R"({"version":4294967296,"machine_actors":[]})", std::nullopt},
      {"not JSON", "{version", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_history_health(c.text), c.expected) << c.what;
  }
}

TEST(HistoryHealthSidecar, UnknownCausesAndVersionSurviveARewrite) {
  SidecarFixture fx;
  std::filesystem::create_directories(fx.file().parent_path());
  spit(fx.file(), R"({"version":9,"causes":{"later-cause":{"count":4,"first_at_ms":1,"last_at_ms":2}},"machine_actors":[5]})");
  // This cause is new to the loaded record and reaches the file at once, unlike the repeated cause
  // in the throttle test. The rewrite must carry over what this code does not know: version 9 is
  // not lowered to 1, and later-cause keeps its numbers, with the absent active flag written as
  // false.
  fx.sidecar.record_cause(fx.store(), HealthCause::AmbiguousIdentity);
  const HealthRecord expected{9,
                              {{"ambiguous-identity", {1, static_cast<std::uint64_t>(testing::kStartSecs) * 1000,
                                                       static_cast<std::uint64_t>(testing::kStartSecs) * 1000, false}},
                               {"later-cause", {4, 1, 2, false}}},
                              {5}};
  EXPECT_EQ(fx.on_disk(), expected);
}

TEST(HistoryHealthSidecar, MalformedFileIsIgnoredAndReplacedAtTheNextWrite) {
  SidecarFixture fx;
  std::filesystem::create_directories(fx.file().parent_path());
  spit(fx.file(), "not json at all");
  // A file that cannot be decoded counts as an empty record, not as an error, and reading it does
  // not yet replace it. The registration below then writes a complete version 1 file that holds
  // the new actor alone.
  EXPECT_EQ(fx.sidecar.snapshot(fx.store()), HealthRecord{});
  const std::uint64_t actors[] = {3};
  fx.sidecar.register_actors(fx.store(), actors);
  EXPECT_EQ(fx.on_disk(), (HealthRecord{1, {}, {3}}));
}

}  // namespace
}  // namespace tovel::history
