// Parse, render and edit costs of the layout-keeping document on a 200-line configuration.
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

}  // namespace
