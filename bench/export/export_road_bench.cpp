// Preflight, export and write of a 5,000-block note embedding 30 images of 1 MiB (sparse files, so
// the fixture takes no disk space), with 50 code blocks whose answers are filed in-process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "features/export/commands.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"

namespace {

namespace fs = std::filesystem;
using tovel::Json;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Starts the peak resident size afresh at the current size, so the peak counts what the export adds to
// the running application rather than what the application and the fixture held before.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

void BM_ExportRoad(benchmark::State& state) {
  tovel::testing::Harness h;
  fs::create_directories(h.root() / "vault");
  auto vault = tovel::vaults::register_vault_folder(*h.app().states().get<tovel::AppState>(), h.root() / "vault",
                                                     std::nullopt);
  if (!vault) {
    state.SkipWithError("no vault");
    return;
  }
  const fs::path root(vault->path);
  std::string note;
  int blocks = 0;
  for (int i = 0; i < 30; ++i, ++blocks) {
    const std::string name = "img" + std::to_string(i) + ".png";
    std::ofstream(root / name).flush();
    fs::resize_file(root / name, 1 << 20);
    note += "![[" + name + "]]\n\n";
  }
  for (int i = 0; i < 50; ++i, ++blocks) note += "```js\nlet x = " + std::to_string(i) + ";\n```\n\n";
  while (blocks < 5000) {
    note += "- item **" + std::to_string(blocks) + "** with [[Other]] and `code`\n";
    ++blocks;
  }
  std::ofstream(root / "big.md") << note;
  const Json options = Json{{"capabilities", {"images", "diagrams", "code", "math", "fold-state", "transclusions"}},
                            {"options", Json::array()},
                            {"included_assets", Json::array()}};
  const fs::path dest = h.root() / "big.html";
  std::uint64_t written = 0;
  const double before_mib = status_mib("VmRSS");
  const bool peak_reset = reset_peak_rss();
  for (auto _ : state) {
    const auto pre = h.invoke("export_preflight", Json{{"vaultId", vault->id}, {"relPath", "big.md"}});
    const std::string job = pre.value["job"].get<std::string>();
    std::atomic<bool> done{false};
    // Plays the front end: answers the batch as soon as it is out.
    std::thread front([&] {
      while (!done) {
        for (const auto& e : h.take_events()) {
          if (e.name != "export://artifacts") continue;
          Json results = Json::array();
          for (const auto& r : e.payload["requests"]) {
            Json outcome = Json::object();
            outcome["outcome"] = "rendered";
            outcome["artifact"] = "highlight";
            outcome["html"] = "<span class=\"k\">let</span> x;";
            Json result = Json::object();
            result["id"] = r["id"];
            result["outcome"] = outcome;
            results.push_back(result);
          }
          Json response = Json::object();
          response["job"] = job;
          response["results"] = results;
          h.invoke("export_fulfil_artifacts", Json{{"response", response}});
          return;
        }
        std::this_thread::yield();
      }
    });
    const auto reply = h.invoke("export_note_html", Json{{"vaultId", vault->id}, {"job", job},
                                                         {"dest", dest.string()}, {"options", options}});
    done = true;
    front.join();
    if (!reply.ok) {
      state.SkipWithError(reply.value.dump().c_str());
      return;
    }
    written = reply.value["bytes_written"].get<std::uint64_t>();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["doc_mib"] = static_cast<double>(written) / (1 << 20);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (peak_reset) {
    // The application and fixture's own resident size before the first export, and the peak the
    // exports reached above it.
    state.counters["before_mib"] = before_mib;
    state.counters["export_peak_mib"] = status_mib("VmHWM") - before_mib;
  }
  fs::remove(dest);
}
BENCHMARK(BM_ExportRoad)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
