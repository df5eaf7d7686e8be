// A settings write (edit, render, atomic write with its syncs) and a snapshot
// read (render, re-parse, pick one root key) on a 200-line configuration.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/config/config.hpp"
#include "kernel/fs/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

std::string two_hundred_lines() {
  std::string text = "# settings written by hand\nversion = 1\n\n";
  int lines = 3;
  for (int section = 0; lines < 200; ++section) {
    text += "[section" + std::to_string(section) + "]  # a section\n";
    ++lines;
    for (int k = 0; k < 8 && lines < 200; ++k, ++lines) {
      // Keys 0, 3 and 6 hold strings, the others integers: in section7, key0 is "value 7" and key1
      // is 71.
      text += "key" + std::to_string(k) + " = " +
              (k % 3 == 0 ? "\"value " + std::to_string(section) + "\"" : std::to_string(section * 10 + k)) +
              "   # note\n";
    }
  }
  return text;
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<AppState> state;
  Fixture() {
    std::string templ = (fs::temp_directory_path() / "tovel-config-bench-XXXXXX").native();
    dir = ::mkdtemp(templ.data());
    const fs::path file = dir / "config.toml";
    // The unnamed stream closes at the end of this statement, so the whole text is written before
    // load_config runs.
    std::ofstream(file) << two_hundred_lines();
    auto loaded = load_config(Env::fixed({{"TOVEL_CONFIG", file.native()}}));
    // A failed load leaves state null, which each benchmark tests before its loop.
    if (loaded) state = *loaded;
  }
  ~Fixture() { fs::remove_all(dir); }
};

void BM_SettingsWrite(benchmark::State& bench) {
  Fixture f;
  if (!f.state) {
    bench.SkipWithError("could not load the configuration");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : bench) {
    auto r = f.state->write_config([&](toml::Document& doc) -> Result<void> {
      // Counting up makes each value differ from the one before it (71 becomes 1, then 2), so no
      // round sets what is already there.
      if (auto e = doc.set({"section7", "key1"}, toml::Value(++n)); !e) return std::unexpected(config_edit_error(e.error()));
      return {};
    });
    if (!r) bench.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SettingsWrite)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRead(benchmark::State& bench) {
  Fixture f;
  if (!f.state) {
    bench.SkipWithError("could not load the configuration");
    return;
  }
  for (auto _ : bench) {
    auto v = f.state->snapshot("section12");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMicrosecond);

}  // namespace
