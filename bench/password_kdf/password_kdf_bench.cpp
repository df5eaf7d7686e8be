// Cost of one account-key derivation at KDF version 1 (Argon2id, 19456 KiB, 2 passes,
// 1 lane, then three labelled derivations): the time per derivation, and the memory one
// derivation takes, measured as the rise of the process's peak resident size over its
// resident size before the call (Linux resets the peak through /proc/self/clear_refs).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

#include "components/sync_protocol/password_kdf.hpp"

namespace {

using tovel::sync_protocol::ByteView;

// A field of /proc/self/status in KiB, or -1.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// KiB that one derivation adds to the peak resident size, or -1 where it cannot be seen.
template <typename F>
double memory_of_one_call(F&& call) {
  malloc_trim(0);  // give back what earlier derivations freed, so this one shows
  const long before = status_kib("VmRSS");
  if (before < 0 || !reset_peak_rss()) return -1;
  call();
  const long peak = status_kib("VmHWM");
  return peak < 0 ? -1 : static_cast<double>(peak - before);
}

void BM_DeriveAccountKeys(benchmark::State& state) {
  constexpr std::string_view origin = "https://relay.example:443";
  const ByteView context(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size());
  for (auto _ : state) {
    auto keys = tovel::sync_protocol::derive_account_keys("ann@example.com", "correct horse battery", 1, context);
    if (!keys) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(keys);
  }
  const auto params = tovel::sync_protocol::kdf_params(1);
  state.counters["argon2_memory_kib"] = params ? params->memory_kib : 0;
  state.counters["measured_memory_kib"] = memory_of_one_call([&] {
    auto keys = tovel::sync_protocol::derive_account_keys("ann@example.com", "correct horse battery", 1, context);
    benchmark::DoNotOptimize(keys);
  });
}
BENCHMARK(BM_DeriveAccountKeys)->Unit(benchmark::kMillisecond);

void BM_Argon2idOnly(benchmark::State& state) {
  const auto params = *tovel::sync_protocol::kdf_params(1);
  const std::uint8_t salt[32] = {};
  constexpr std::string_view password = "correct horse battery";
  const ByteView pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  for (auto _ : state) {
    auto tag = tovel::sync_protocol::argon2id_32({pw, salt, {}, {}, params});
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * params.memory_kib * 1024 * params.passes);
}
BENCHMARK(BM_Argon2idOnly)->Unit(benchmark::kMillisecond);

}  // namespace
