// Arming the watcher on a vault of 40,000 notes in 2,000 folders: one watch per folder and the scan
// that builds the observed-files map, with warm caches. Goal: under 1 s per arm.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "features/watch/mod.hpp"
#include "kernel/command/command.hpp"

namespace {

namespace fs = std::filesystem;

class NullSink : public tovel::EventSink {
 public:
  void emit(std::string_view, const tovel::Json&) override {}
};

struct Vault {
  fs::path root;
  Vault() {
    std::string pattern = (fs::temp_directory_path() / "tovel-watch-bench-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    // 40 top folders of 50 sub-folders each: 2,000 folders holding 20 notes each.
    for (int top = 0; top < 40; ++top) {
      for (int sub = 0; sub < 50; ++sub) {
        const fs::path folder = root / "vault" / ("area-" + std::to_string(top)) / ("topic-" + std::to_string(sub));
        fs::create_directories(folder);
        for (int n = 0; n < 20; ++n) std::ofstream(folder / ("note-" + std::to_string(n) + ".md")) << "# note\n";
      }
    }
    fs::create_directories(root / "config");
  }
  ~Vault() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ArmVault40kNotes(benchmark::State& bench) {
  static Vault vault;
  tovel::AppHandle app("bench", std::make_shared<NullSink>());
  auto state = std::make_shared<tovel::watch::WatchState>();
  app.states().manage(state);
  const tovel::watch::WatchedVault watched{"v1", vault.root / "vault"};
  for (auto _ : bench) {
    auto armed = tovel::watch::arm_vault_watch(app, watched, vault.root / "config" / "config.toml");
    if (!armed) bench.SkipWithError(armed.error().message().c_str());
  }
  auto observed = state->observed.lock();
  bench.counters["notes"] = static_cast<double>((**observed)->by_path.size());
}
BENCHMARK(BM_ArmVault40kNotes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
