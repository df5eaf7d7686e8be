// The command door's reading of call bodies.
//
// Keys: the strict reader on one flat object of 160 KB to 1 MB of keys, beside nlohmann's own
// unchecked parse of the same bytes into its tree-keyed object as the floor. The time per byte
// stays flat (the goal: 1 MB well under 100 ms).
//
// Window: a small call's time from hand-over to answer through the intake and the command thread,
// alone (the floor) and 50 ms after a 300 MiB body was handed over (the goal: well under 100 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/json/strict_json.hpp"
#include "shell/command_thread.hpp"
#include "shell/ipc_intake.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string flat_object(std::size_t bytes) {
  std::string text = "{";
  for (std::size_t k = 0; text.size() < bytes; ++k) {
    if (k) text += ',';
    text += "\"key_" + std::to_string(k) + "\":" + std::to_string(k);
  }
  return text + "}";
}

void BM_StrictReaderKeys(benchmark::State& state) {
  const std::string text = flat_object(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tovel::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrictReaderKeys)->Arg(160 << 10)->Arg(320 << 10)->Arg(640 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

// The floor: nlohmann's own parse into its tree-keyed object, no checks.
void BM_PlainParseKeys(benchmark::State& state) {
  const std::string text = flat_object(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlainParseKeys)->Arg(160 << 10)->Arg(320 << 10)->Arg(640 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

// The door's wiring as the window has it: the intake reads, the command thread answers.
class Door {
 public:
  Door()
      : commands_([](tovel::Invocation invocation) {
          invocation.reply.resolve(tovel::Json(invocation.name));
          return true;
        }) {}

  // Hands a call over and answers a future of the time its answer came.
  std::future<Clock::time_point> call(const std::string& command, std::string body) {
    auto answered = std::make_shared<std::promise<Clock::time_point>>();
    auto future = answered->get_future();
    intake_.submit("ipc://localhost/" + command, "application/json", std::move(body),
                   [this, answered](std::expected<tovel::shell::IpcCall, std::string> call) {
                     if (!call) {
                       answered->set_value(Clock::now());
                       return;
                     }
                     tovel::Invocation invocation;
                     invocation.name = std::move(call->command);
                     invocation.payload = std::move(call->payload);
                     invocation.reply = tovel::ReplyHandle(
                         [answered](bool, tovel::Json) { answered->set_value(Clock::now()); });
                     commands_.deliver(std::move(invocation));
                   });
    return future;
  }

 private:
  tovel::shell::CommandThread commands_;
  tovel::shell::IpcIntake intake_;  // after the command thread: stops first
};

const std::string& large_body() {
  static const std::string body = [] {
    std::string text = R"({"vaultId":"0123456789abcdef","relPath":"a.md","contents":")";
    const std::string line = "A line of a very long note, with \\\"quotes\\\" and a tab\\t.\\n";
    while (text.size() < (300u << 20)) text += line;
    return text + "\"}";
  }();
  return body;
}

constexpr const char* kSmallBody = R"({"vaultId":"0123456789abcdef"})";

void BM_SmallCallAlone(benchmark::State& state) {
  Door door;
  for (auto _ : state) {
    const auto sent = Clock::now();
    const auto answered = door.call("list_vaults", kSmallBody).get();
    state.SetIterationTime(std::chrono::duration<double>(answered - sent).count());
  }
}
BENCHMARK(BM_SmallCallAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SmallCallWhileA300MiBBodyIsRead(benchmark::State& state) {
  const std::string& large = large_body();
  double large_ms = 0;
  for (auto _ : state) {
    Door door;
    const auto large_sent = Clock::now();
    auto large_answered = door.call("save_document", large);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto sent = Clock::now();
    const auto answered = door.call("list_vaults", kSmallBody).get();
    state.SetIterationTime(std::chrono::duration<double>(answered - sent).count());
    const auto large_done = large_answered.get();
    if (large_done < answered) state.SkipWithError("the large body was answered first: nothing overlapped");
    large_ms += std::chrono::duration<double, std::milli>(large_done - large_sent).count();
  }
  state.counters["large_body_ms"] = benchmark::Counter(large_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SmallCallWhileA300MiBBodyIsRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
