// A rescan of a vault holding 5,000 unchanged assets (nothing to hash) against its floor in the
// same run: a bare recursive fstatat walk of the same folder. Each iteration runs both, one after
// the other; the medians and their ratio are reported (goal: rescan ≤ 2 × walk), with the median
// of a bare load of the asset table beside them, the other part of a rescan's cost.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/sync/db/sync_db.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr std::string_view kVault = "bench-vault";
constexpr int kAssets = 5000;
constexpr int kFolders = 50;

fs::path make_temp(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
  // and it holds the created folder's path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

struct Vault {
  Vault() : data(make_temp("tovel-rescan-data")), root(make_temp("tovel-rescan-vault")) {
    for (int i = 0; i < kAssets; ++i) {
      const fs::path folder = root / ("folder " + std::to_string(i % kFolders));
      fs::create_directories(folder);
      // The unnamed stream is closed at the end of the statement, so the bytes are written out
      // before the scan reads them.
      std::ofstream(folder / ("picture " + std::to_string(i) + ".png"), std::ios::binary)
          << "asset bytes " << i << std::string(200, 'x');
      // One note for every ten pictures, 500 in all. The scans must still return exactly kAssets
      // rows, so they have to pass over the notes, while the walk counts them too: 5,500 files.
      if (i % 10 == 0) std::ofstream(folder / ("note " + std::to_string(i) + ".md")) << "# note";
    }
    db = std::make_unique<sync::SyncDb>(data, std::make_shared<ExhaustionState>(), false);
    // Runs before any timing, so that the iterations meet assets the database already knows; a
    // wrong count ends the benchmark here.
    auto first = sync::scan_vault_assets(*db, lock, kVault, root);
    if (!first || first->size() != kAssets) throw std::runtime_error("first scan");
  }
  ~Vault() {
    // Members outlive the destructor's body, so the database is dropped by hand before its folder
    // is deleted. The error_code overloads keep a failed removal from throwing out of the
    // destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(root, ec);
  }

  fs::path data, root;
  std::unique_ptr<sync::SyncDb> db;
  FileWriteLock lock;
};

// The floor: every entry below the root visited with fstatat, folders entered by descriptor.
std::size_t bare_walk(int dir_fd) {
  std::size_t files = 0;
  // closedir also closes the descriptor the stream was built on. The duplicate is given up for
  // that, which leaves dir_fd open for the fstatat and openat calls below.
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (dir == nullptr) throw std::runtime_error("fdopendir");
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    // The dot test drops the . and .. entries, which would make the recursion endless, and hidden
    // names with them.
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("fstatat");
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      files += bare_walk(child.get());
    } else if (S_ISREG(st.st_mode)) {
      ++files;
    }
  }
  return files;
}

template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 40 samples give index 20, the
  // 21st smallest. The list must not be empty.
  return v[v.size() / 2];
}

void BM_RescanAgainstBareWalk(benchmark::State& state) {
  Vault vault;
  std::vector<double> rescans, walks, loads;
  for (auto _ : state) {
    const double r = seconds_of([&] {
      // The rows are freed inside the lambda, so their release counts towards the time.
      auto rows = sync::scan_vault_assets(*vault.db, vault.lock, kVault, vault.root);
      if (!rows || rows->size() != kAssets) throw std::runtime_error("rescan");
      benchmark::DoNotOptimize(rows->data());
    });
    const double w = seconds_of([&] {
      UniqueFd top(::open(vault.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      benchmark::DoNotOptimize(bare_walk(top.get()));
    });
    const double l = seconds_of([&] { auto rows = sync::all_assets(*vault.db, kVault); benchmark::DoNotOptimize(rows); });
    loads.push_back(l);
    rescans.push_back(r);
    walks.push_back(w);
    // Only the rescan's time becomes the benchmark's own; the walk and the load appear solely in
    // the counters.
    state.SetIterationTime(r);
  }
  const double r = median(rescans), w = median(walks);
  state.counters["rescan_median_ms"] = r * 1e3;
  state.counters["walk_median_ms"] = w * 1e3;
  state.counters["rescan_x_walk"] = r / w;
  state.counters["store_load_median_ms"] = median(loads) * 1e3;
}
BENCHMARK(BM_RescanAgainstBareWalk)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
