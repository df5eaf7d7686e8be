// Parse, render and edit costs of the layout-keeping document on a 200-line configuration, and
// parse and edit costs on one flat table of growing size (linear: a key is found through an index).
#include <benchmark/benchmark.h>

#include <string>

#include "kernel/config/toml_document.hpp"

namespace {

std::string config_200_lines() {
  std::string text = "# settings\nversion = 1\n\n";
  for (int v = 0; v < 10; ++v) {
    text += "[[vaults]]\nid = \"" + std::string(15, 'a') + std::to_string(v % 10) + "\"\n";
    text += "name = \"Vault " + std::to_string(v) + "\"  # display name\npath = \"/home/me/notes/" +
            std::to_string(v) + "\"\n\n";
  }
  for (int s = 0; s < 14; ++s) {
    text += "[section_" + std::to_string(s) + "]\n";
    for (int k = 0; k < 8; ++k)
      text += "key_" + std::to_string(k) + " = " + (k % 2 ? "\"text value\"" : std::to_string(k * 1000)) + "\n";
    text += "list = [\n  1,\n  2, # two\n]\n\n";
  }
  return text;
}

void BM_Parse(benchmark::State& state) {
  std::string text = config_200_lines();
  for (auto _ : state) benchmark::DoNotOptimize(tovel::toml::Document::parse(text));
}
BENCHMARK(BM_Parse);

void BM_Render(benchmark::State& state) {
  auto doc = tovel::toml::Document::parse(config_200_lines());
  for (auto _ : state) benchmark::DoNotOptimize(doc->render());
}
BENCHMARK(BM_Render);

// What a settings write does with the document: copy, set one key, render.
void BM_CopySetRender(benchmark::State& state) {
  auto doc = tovel::toml::Document::parse(config_200_lines());
  std::int64_t i = 0;
  for (auto _ : state) {
    tovel::toml::Document copy = *doc;
    (void)copy.set({"section_7", "key_2"}, tovel::toml::Value(++i));
    benchmark::DoNotOptimize(copy.render());
  }
}
BENCHMARK(BM_CopySetRender);

// One flat table of about `bytes` bytes: `key_N = N` lines.
std::string flat_table(std::size_t bytes) {
  std::string text = "[table]\n";
  for (std::size_t k = 0; text.size() < bytes; ++k) text += "key_" + std::to_string(k) + " = " + std::to_string(k) + "\n";
  return text;
}

// 160 KB to 1 MB: the time per byte stays flat (the goal: 1 MB well under 100 ms).
void BM_ParseFlatTable(benchmark::State& state) {
  const std::string text = flat_table(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tovel::toml::Document::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseFlatTable)->Arg(160 << 10)->Arg(320 << 10)->Arg(640 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

// Setting a new key re-reads the whole document once.
void BM_SetInFlatTable(benchmark::State& state) {
  const auto doc = tovel::toml::Document::parse(flat_table(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    tovel::toml::Document copy = *doc;
    benchmark::DoNotOptimize(copy.set({"table", "added"}, tovel::toml::Value(std::int64_t{1})));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SetInFlatTable)->Arg(160 << 10)->Arg(320 << 10)->Arg(640 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
