// The asset census of a large vault: 2,000 notes (20 MB of prose with links) and 1,000 assets that no
// note names, so every note is read and every name tested against it. Goal: under 2 s. Testing each
// name at each byte one by one would take minutes.
//
// Image renditions of a 24-megapixel JPEG (6000 × 4000) at a ceiling of 1000: a cache miss (decode,
// shrink, encode, write) against a cache hit (read the source for its digest and the cached copy).
// Goal: the hit decodes nothing and costs under a fifth of the miss.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/images/codec.hpp"
#include "features/assets/census.hpp"
#include "features/assets/renditions.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr std::string_view kVaultId = "00000000000000b1";

// A folder removed with its contents at the end of the benchmark.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "tovel-assets-bench-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string asset_name(int i) { return "Pasted image 2024" + std::to_string(100000 + i) + ".png"; }

// About 10 kB of prose with links to pages and to used pictures; none of the asset names appear.
std::string note_text(int n) {
  static const char* words[] = {"the", "meeting", "notes", "about", "project", "image", "pasted", "photo",
                                "review", "2024", "draft", "plan", "see", "also", "link", "png"};
  std::string text = "# Note " + std::to_string(n) + "\n\n";
  std::uint32_t state = 7 + n;
  while (text.size() < 10'000) {
    state = state * 1664525u + 1013904223u;
    text += words[(state >> 16) % 16];
    text += (state >> 8) % 13 == 0 ? ".\n" : " ";
    if ((state >> 4) % 97 == 0) text += "![[Pasted image 2023" + std::to_string(state % 100000) + ".png]] ";
    if ((state >> 4) % 89 == 0) text += "[[Other page " + std::to_string(state % 50) + "]] ";
  }
  return text;
}

void BM_CensusOfALargeVault(benchmark::State& state) {
  Scratch scratch;
  const fs::path root = scratch.path / "vault";
  for (int i = 0; i < 2000; ++i) write(root / ("notes/" + std::to_string(i % 20)) / (std::to_string(i) + ".md"), note_text(i));
  for (int i = 0; i < 1000; ++i) write(root / "assets" / asset_name(i), "x");
  for (auto _ : state) {
    auto census = assets::census_vault_assets(root);
    if (!census || census->size() != 1000 || census->front().referenced) {
      state.SkipWithError("the census did not list 1,000 unused assets");
      break;
    }
    benchmark::DoNotOptimize(census);
  }
}
BENCHMARK(BM_CensusOfALargeVault)->Unit(benchmark::kMillisecond)->Iterations(3);

struct RenditionVault {
  Scratch scratch;
  fs::path root = scratch.path / "vault";
  fs::path data = scratch.path / "data";
  std::unique_ptr<AppState> app_state;
  RenditionVault() {
    images::Bitmap b{6000, 4000, 3, std::vector<std::uint8_t>(std::size_t(6000) * 4000 * 3)};
    for (std::size_t i = 0; i < b.pixels.size(); ++i) b.pixels[i] = std::uint8_t((i * 7) ^ (i >> 11));
    const auto jpeg = images::encode_jpeg(b, 90);
    write(root / "assets/photo.jpg", std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    fs::create_directories(data / kVaultId);
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                     "\"\nname = \"bench\"\npath = \"" + root.string() + "\"\n");
    app_state = std::make_unique<AppState>(scratch.path / "config.toml", std::move(*doc), std::nullopt);
  }
  Result<std::optional<std::string>> rendition() {
    return assets::image_rendition_blocking(*app_state, data, kVaultId, "assets/photo.jpg", 1000);
  }
};

void BM_RenditionMiss24Mp(benchmark::State& state) {
  RenditionVault vault;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(vault.data / kVaultId / "renditions");
    state.ResumeTiming();
    auto url = vault.rendition();
    if (!url || !*url) {
      state.SkipWithError("no rendition");
      break;
    }
  }
}
BENCHMARK(BM_RenditionMiss24Mp)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RenditionHit24Mp(benchmark::State& state) {
  RenditionVault vault;
  if (auto first = vault.rendition(); !first || !*first) {
    state.SkipWithError("no rendition");
    return;
  }
  for (auto _ : state) {
    auto url = vault.rendition();
    if (!url || !*url) {
      state.SkipWithError("no rendition");
      break;
    }
  }
}
BENCHMARK(BM_RenditionHit24Mp)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
