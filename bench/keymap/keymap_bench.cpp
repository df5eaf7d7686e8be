// Chord parsing and resolution: every key binding listing parses all default and user chords afresh
// and resolves the whole section, so both must stay cheap.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>
#include <vector>

#include "components/keymap/chord.hpp"
#include "components/keymap/resolve.hpp"

namespace {

using namespace tovel::keymap;

constexpr std::array<std::string_view, 8> kChords = {
    "mod+shift+z", "Ctrl+Shift+A", "mod+[comma]", "alt+f10", "mod+k mod+s", "shift+é", "f05", "mod+ctrl+k",
};

void BM_ParseChord(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(parse_chord(kChords[i++ % kChords.size()]));
}
BENCHMARK(BM_ParseChord);

void BM_FormatAndLabel(benchmark::State& state) {
  const auto sequence = *parse_chord("mod+alt+shift+[period] ctrl+pagedown");
  for (auto _ : state) {
    benchmark::DoNotOptimize(format_chord(sequence));
    benchmark::DoNotOptimize(shown_label(sequence));
  }
}
BENCHMARK(BM_FormatAndLabel);

// A section of twenty entries, a few of them faulty, as a user who rebinds a lot might keep.
std::vector<KeybindingEntry> sample_section() {
  using V = KeybindingValue;
  std::vector<KeybindingEntry> entries;
  const std::array<std::string_view, 16> ids = {
      "app.newNote", "app.tags",   "app.hygiene", "tab.new",      "tab.close",     "split.right",
      "split.down",  "pane.close", "tab.dockLeft", "tab.dockRight", "inline.bold",  "inline.italic",
      "editor.find", "app.search", "tasks.next",  "files.rename"};
  const std::array<std::string_view, 4> chords = {"mod+alt+1", "ctrl+shift+k", "f4", "mod+k mod+n"};
  for (std::size_t i = 0; i < ids.size(); ++i) entries.push_back({std::string(ids[i]), V::str(std::string(chords[i % 4]))});
  entries.push_back({"editor:bold", V::str("mod+b")});
  entries.push_back({"windows", V::table()});
  entries.push_back({"foo.bar", V::str("mod+x")});
  entries.push_back({"app.export", V::array({V::str("mod+e"), V::str("ctrl+c"), V::other()})});
  return entries;
}

void BM_ResolveSection(benchmark::State& state) {
  const auto entries = sample_section();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_keymap(entries));
}
BENCHMARK(BM_ResolveSection);

void BM_DefaultBindings(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(default_bindings());
}
BENCHMARK(BM_DefaultBindings);

}  // namespace
