// The cost of a record the filter drops, and of one formatted into memory.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/log/log.hpp"

namespace {

using namespace tovel;

// Keeps only the last line, so the benchmark measures formatting, not growth.
class LastLineSink final : public log::Sink {
 public:
  // Copies the view into the string already held. Once last_ has grown to fit, further lines of
  // that length reuse its memory.
  void write(std::string_view line, std::chrono::system_clock::time_point) override { last_.assign(line); }
  const std::string& last() const { return last_; }

 private:
  // Stays empty until the first write, which BM_FilteredOutRecord relies on.
  std::string last_;
};

void BM_FilteredOutRecord(benchmark::State& state) {
  auto sink = std::make_shared<LastLineSink>();
  // The calls below name no logger; they reach this one while scope is alive. The local sink
  // pointer is kept to read the result.
  log::ScopedLogger scope(
      std::make_shared<log::Logger>(log::Filter::defaults(), std::vector<std::shared_ptr<log::Sink>>{sink}));
  const std::string path_hash = "path#0123456789abcdef";
  for (auto _ : state) {
    // The field list is built before the call can drop the record, so its cost is part of the
    // measurement.
    log::debug("tovel::features::sync::round", "pulled frames for this vault",
               {{"vault", path_hash}, {"frames", 42}, {"elapsed_ms", 3.5}});
  }
  // Checked once after the loop, since a line written in an earlier iteration would still be held.
  if (!sink->last().empty()) state.SkipWithError("a filtered record was written");
}
BENCHMARK(BM_FilteredOutRecord);

void BM_FormattedRecordToMemory(benchmark::State& state) {
  auto sink = std::make_shared<LastLineSink>();
  log::ScopedLogger scope(
      std::make_shared<log::Logger>(log::Filter::defaults(), std::vector<std::shared_ptr<log::Sink>>{sink}));
  const std::string path_hash = "path#0123456789abcdef";
  // Contains a line break, so the formatter also meets a value that is not plain one-line text.
  const std::string reason = "the relay answered 503\nretrying";
  for (auto _ : state) {
    log::info("tovel::features::sync::round", "this sync round ran out of time and will resume on the next one",
              {{"vault", path_hash}, {"frames", 42}, {"elapsed_ms", 3.5}, {"reason", reason}});
    benchmark::DoNotOptimize(sink->last().data());
  }
}
BENCHMARK(BM_FormattedRecordToMemory);

}  // namespace
