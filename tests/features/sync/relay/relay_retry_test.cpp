// The pause rules of the runner as tables: jitter, Retry-After, and the re-issue decision.
#include <gtest/gtest.h>

#include "features/sync/relay/relay_runner.hpp"

namespace tovel::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::chrono::system_clock::time_point at(std::int64_t unix_secs, std::int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_secs) + std::chrono::nanoseconds(nanos)));
}

TEST(RelayRetry, JitterIsSplitMixOfTheSubSecond) {
  // Values worked out by hand from the SplitMix64 finaliser, mod 250.
  EXPECT_EQ(retry_jitter(FakeClock(at(1'700'000'000, 123'456'789))), milliseconds(147));
  EXPECT_EQ(retry_jitter(FakeClock(at(1'700'000'000, 999'999'999))), milliseconds(160));
  EXPECT_EQ(retry_jitter(FakeClock(at(-5, 0))), milliseconds(35));
}

TEST(RelayRetry, RetryAfterValues) {
  // 1994-11-06 08:49:37 UTC
  const FakeClock clock(at(784'111'777 - 100, 0));
  struct Case {
    std::string value;
    std::optional<seconds> want;
  };
  const std::vector<Case> cases = {
      {"5", seconds(5)},
      {"+5", seconds(5)},
      {" 5 ", seconds(5)},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"5s", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"5\x01", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(100)},
      {"Sun, 06 Nov 1994 08:47:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:48:37 GMT", seconds(40)},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    RelayHttpAnswer answer;
    answer.headers = {{"retry-after", c.value}};
    EXPECT_EQ(retry_after_seconds(answer, clock), c.want) << c.value;
  }
  EXPECT_EQ(retry_after_seconds(RelayHttpAnswer{}, clock), std::nullopt);
}

TEST(RelayRetry, ReissueDecision) {
  const FakeClock clock(at(1'700'000'000, 123'456'789));
  const milliseconds j = retry_jitter(clock);
  const TransportFailure final_failure{60, "certificate", true};
  const TransportFailure passing{7, "refused", false};
  auto transient = [](std::optional<milliseconds> after) { return RelayFault::transient(AppError::sync("busy"), after); };
  struct Case {
    std::string name;
    const RelayOperation* op;
    RelayFault fault;
    int reissues;
    std::optional<milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"terminal", &relay_ops::batch, RelayFault::terminal(AppError::sync("x")), 0, std::nullopt},
      {"wire final", &relay_ops::batch, RelayFault::wire(final_failure), 0, std::nullopt},
      {"wire 0", &relay_ops::batch, RelayFault::wire(passing), 0, milliseconds(100) + j},
      {"wire 1", &relay_ops::batch, RelayFault::wire(passing), 1, milliseconds(200) + j},
      {"wire 2", &relay_ops::batch, RelayFault::wire(passing), 2, milliseconds(300) + j},
      {"wire 3", &relay_ops::batch, RelayFault::wire(passing), 3, std::nullopt},
      {"wire no reissue", &relay_ops::login, RelayFault::wire(passing), 0, std::nullopt},
      {"cut with reissue_after_cut", &relay_ops::get_blob_part, RelayFault::wire_mid_body(passing), 0, milliseconds(100) + j},
      {"cut without", &relay_ops::put_part, RelayFault::wire_mid_body(passing), 0, std::nullopt},
      {"cut final", &relay_ops::get_blob_part, RelayFault::wire_mid_body(final_failure), 0, std::nullopt},
      {"transient none", &relay_ops::put_root, transient(std::nullopt), 1, milliseconds(200) + j},
      {"transient 10 s", &relay_ops::put_root, transient(milliseconds(10'000)), 0, milliseconds(10'000) + j},
      {"transient 10.5 s", &relay_ops::put_root, transient(milliseconds(10'500)), 0, std::nullopt},
      {"transient 11 s", &relay_ops::put_root, transient(milliseconds(11'000)), 0, std::nullopt},
      {"transient 3", &relay_ops::put_root, transient(milliseconds(1'000)), 3, std::nullopt},
      {"transient no reissue", &relay_ops::open_part_session, transient(std::nullopt), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_retry_delay(*c.op, c.fault, c.reissues, clock), c.want) << c.name;
}

}  // namespace
}  // namespace tovel::sync
