// The relay agent's connection reuse: 1,000 small GETs, each timed, reporting the median per call
// ("median_us").
//
//   TlsGet/pooled vs TlsGet/fresh    against an https relay on 127.0.0.1 (goal: pooled at most 0.5x of
//                                    a fresh connection per call; the fresh run is the floor that
//                                    pays a TCP and TLS handshake every time)
//   PlainGet/pooled vs /fresh        the same against the plain-http loopback test relay, for scale
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "features/sync/relay/relay_client.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/relay_tls/tls_peers.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;

constexpr int kCalls = 1000;

void run(benchmark::State& state, RelayClient& client, bool fresh) {
  const std::string url = relay_url(client.base_url, "/health");
  for (auto _ : state) {
    std::vector<double> micros;
    micros.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = client.send(client.get(url, fresh));
      const auto end = std::chrono::steady_clock::now();
      if (!answer || answer->status != 200) {
        state.SkipWithError("a relay call failed");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::nth_element(micros.begin(), micros.begin() + kCalls / 2, micros.end());
    state.counters["median_us"] = micros[kCalls / 2];
  }
}

void TlsGet(benchmark::State& state) {
  static relay_tls::TestAuthority authority;
  static relay_tls::TlsRelay relay(authority.issue({"relay.test"}, {"127.0.0.1"}));
  RelayAgentOptions options;
  options.trust_pem = authority.pem();
  options.resolve.push_back("relay.test:" + std::to_string(relay.port()) + ":127.0.0.1");
  RelayClient client("https://relay.test:" + std::to_string(relay.port()),
                     build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}), options));
  run(state, client, state.range(0) == 1);
}
BENCHMARK(TlsGet)->Arg(0)->Arg(1)->ArgName("fresh")->Iterations(1)->Unit(benchmark::kMillisecond);

void PlainGet(benchmark::State& state) {
  static tovel::testing::TempDir dir;
  static test_relay::TestRelay relay(dir.path() / "relay.db");
  RelayClient client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  run(state, client, state.range(0) == 1);
}
BENCHMARK(PlainGet)->Arg(0)->Arg(1)->ArgName("fresh")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
