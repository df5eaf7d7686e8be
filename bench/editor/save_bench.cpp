// The editor's save of a 5 MB note through `commit_editor_snapshot`, as the window calls it
// (recovery slot, checked write, history capture, reindex), against the floor measured in the
// same run: `write_file_atomically` of the same bytes to a file outside the vault. Each iteration
// does one of each in turn, so both see the same disk and load; the medians and their ratio are
// reported ("save_median_ms", "floor_median_ms", "save_x_floor").
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../files/same_run.hpp"
#include "harness/harness.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"

namespace {

namespace fs = std::filesystem;
using tovel::Json;

constexpr std::size_t kNoteBytes = 5 * 1024 * 1024;

// The outline the window's typing measure uses: headings, nesting, tasks and inline marks.
std::string outline_note() {
  const std::string block =
      "## A section\n\n- a parent with **bold** and ==highlight== #tag\n  - a child [[link]]\n"
      "    - a grandchild `code`\n- [ ] a task \xE2\x8F\xB1 1h [due:: 2027-01-01]\n\n";
  std::string text;
  text.reserve(kNoteBytes + block.size());
  while (text.size() < kNoteBytes) text += block;
  return text;
}

using tovel::bench::median;
using tovel::bench::seconds_of;

void BM_EditorSaveAgainstFloor(benchmark::State& state) {
  tovel::testing::Harness h;
  const fs::path vault = h.root() / "Notes";
  fs::create_directories(vault);
  std::string text = outline_note();
  if (!tovel::write_file_atomically(vault / "Huge.md", text, false)) throw std::runtime_error("note not written");
  auto opened = h.invoke("open_vault", {{"path", vault.string()}});
  if (!opened.ok) throw std::runtime_error("open_vault: " + opened.value.dump());
  const std::string vault_id = opened.value.at("id").get<std::string>();
  auto read = h.invoke("file_hash", {{"vaultId", vault_id}, {"relPath", "Huge.md"}});
  if (!read.ok) throw std::runtime_error("file_hash: " + read.value.dump());
  std::string hash = read.value.get<std::string>();
  const fs::path floor_file = h.root() / "floor.md";

  std::vector<double> saves, floors;
  std::size_t turn = 0;
  for (auto _ : state) {
    // One typed character in the middle of the note, as a save after a pause in typing sends.
    text.insert(text.size() / 2 + (turn++ % 64), 1, 'x');
    const double s = seconds_of([&] {
      auto reply = h.invoke("commit_editor_snapshot", {{"vaultId", vault_id},
                                                       {"relPath", "Huge.md"},
                                                       {"contents", text},
                                                       {"expectedHash", hash},
                                                       {"cause", "edit"}});
      if (!reply.ok || reply.value.value("kind", "") != "committed") {
        throw std::runtime_error("commit_editor_snapshot: " + reply.value.dump());
      }
      hash = reply.value.at("hash").get<std::string>();
    });
    const double f = seconds_of([&] {
      if (!tovel::write_file_atomically(floor_file, text, false)) throw std::runtime_error("floor not written");
    });
    saves.push_back(s);
    floors.push_back(f);
    state.SetIterationTime(s);
  }
  const double s = median(saves), f = median(floors);
  state.counters["save_median_ms"] = s * 1e3;
  state.counters["floor_median_ms"] = f * 1e3;
  state.counters["save_x_floor"] = s / f;
}
BENCHMARK(BM_EditorSaveAgainstFloor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
