// One editor save of a large note through the checked write path: resolve,
// lock, read and hash the current file, atomic replace with its fsyncs. The
// run saves a 100 KB note 1,000 times in a row, each save naming the hash the
// previous one answered, and reports the median time of one save.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/files/save.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

// Sets up a vault in a temporary folder with a configuration that names it, then saves one note
// over and over through `save_document_task`. The saves form a chain: each must name the hash of
// what is on disk, so the hash one returns is passed to the next. The clock runs around the save
// call alone, and that time is handed to the library and kept for the median.
constexpr std::string_view kVaultId = "0123456789abcdef";
constexpr std::size_t kNoteBytes = 100 * 1024;
constexpr int kSaves = 1000;

std::string note_text(int variant) {
  std::string text;
  text.reserve(kNoteBytes);
  int line = 0;
  while (text.size() < kNoteBytes) {
    text += "- item " + std::to_string(line++) + " of save " + std::to_string(variant) +
            ": some words to make a line of ordinary length\n";
  }
  // Cuts the last line short so both variants are exactly 102,400 bytes and each save writes the
  // same amount.
  text.resize(kNoteBytes);
  return text;
}

void BM_Save100KbNote(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "tovel-files-bench-XXXXXX").native();
  // `mkdtemp` fills in the X's in place, so the path is taken from `templ` only afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path temp = templ;
  const fs::path root = temp / "vault";
  fs::create_directories(root / "notes");
  auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                   "\"\nname = \"bench\"\npath = \"" + root.string() + "\"\n");
  AppState app_state(temp / "config.toml", std::move(*doc), std::nullopt);
  FileWriteLock lock;
  ExhaustionState exhaustion;
  files::FilesContext ctx;
  // The context holds plain pointers to the locals above, which therefore have to outlive it.
  ctx.state = &app_state;
  ctx.write_lock = &lock;
  ctx.exhaustion = &exhaustion;
  ctx.data_root = temp / "data";

  const std::vector<std::string> texts = {note_text(0), note_text(1)};
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the first save reads it.
  std::ofstream(root / "notes/big.md", std::ios::binary) << texts[0];
  // No save has returned a hash yet, so the first is computed from the text just written.
  std::string expected = files::hash_hex(fnv1a64(texts[0]));

  std::vector<double> seconds;
  seconds.reserve(kSaves);
  int i = 0;
  for (auto _ : state) {
    // `i` is raised first, so save 1 writes `texts[1]` over `texts[0]` and save 2 goes back. The
    // content changes with every save.
    const std::string& next = texts[static_cast<std::size_t>(++i % 2)];
    const auto start = std::chrono::steady_clock::now();
    auto r = files::save_document_task(ctx, kVaultId, "notes/big.md", next, expected, "edit");
    const auto stop = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      // The loop can't go on after a failure, since the next save needs the hash this one would
      // have returned.
      break;
    }
    expected = std::move(*r);
    const double s = std::chrono::duration<double>(stop - start).count();
    seconds.push_back(s);
    state.SetIterationTime(s);
  }
  // If the first save failed there are no samples, and reading the middle one would be out of
  // range.
  if (!seconds.empty()) {
    // Puts the middle sample in its place without a full sort. For 1,000 samples that is index
    // 500, the upper of the two middle ones.
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
    state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kNoteBytes));
  std::error_code ec;
  // Also reached after a failed save, so the folder is removed then too.
  fs::remove_all(temp, ec);
}

BENCHMARK(BM_Save100KbNote)->Iterations(kSaves)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
