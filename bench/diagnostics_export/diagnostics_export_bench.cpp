// Exporting three 64 MiB logs (two day logs and one dated after tomorrow) against the floor: the
// same three files copied into one destination with copy_file_range in one loop. All run over the
// same files in the same run; compare the export's figure with the floors'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/diagnostics/log_export.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kLogBytes = std::size_t{64} << 20;
const std::chrono::system_clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 4h;

// The folder with the three logs, made once and removed at exit.
struct Fixture {
  fs::path root;
  fs::path logs;
  std::vector<fs::path> files;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tovel-bench-export-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    root = pattern;
    logs = root / "logs";
    fs::create_directories(logs);
    std::string line = "2026-12-15T10:11:12.131415Z info tovel::features::files saved note path=path#0123456789abcdef\n";
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += line;
    block.resize(std::size_t{1} << 20);
    for (const char* name : {"tovel.2026-12-15.log", "tovel.2026-12-16.log", "tovel.2026-12-20.log"}) {
      std::ofstream out(logs / name, std::ios::binary);
      for (std::size_t written = 0; written < kLogBytes; written += block.size()) out << block;
      files.push_back(logs / name);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExportThreeLogs(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path dest = f.root / "export.txt";
  for (auto _ : state) {
    auto r = tovel::diagnostics::export_diagnostics(f.logs, kNow, {dest.native(), dest});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kLogBytes));
}

void BM_CopyFileRangeFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path dest = f.root / "floor.txt";
  for (auto _ : state) {
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (const fs::path& file : f.files) {
      const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      while (::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) > 0) {
      }
      ::close(in);
    }
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kLogBytes));
}

// The same copy with a header's worth of bytes written before each file, as the export's format
// places them: the log's pages then land across two pages of the destination each.
void BM_CopyFileRangeAfterHeaderFloor(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path dest = f.root / "floor-after-header.txt";
  const std::string header(700, 'h');
  for (auto _ : state) {
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (const fs::path& file : f.files) {
      if (::write(out, header.data(), header.size()) < 0) break;
      const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      while (::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) > 0) {
      }
      ::close(in);
    }
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kLogBytes));
}

BENCHMARK(BM_CopyFileRangeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyFileRangeAfterHeaderFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportThreeLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
