// Checking a 512 MiB update file against its minisign signature: our verifier (the file read in
// pieces and hashed as it comes, as the download's check does) beside the reference `minisign -V` on the same file and key
// in the same run. The ratio of the two is what to watch (at most about 1.1).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "features/updates/minisign/minisign.hpp"

namespace {

namespace fs = std::filesystem;
// Both benchmarks share one Fixture, built on first use: it writes a patterned file and has the
// minisign tool create a key pair and sign it. One benchmark parses the public key once and then
// verifies inside this process. The other starts the tool through a shell in each iteration, so
// its time includes the process start. If the tool cannot make the key or the signature, both are
// skipped with an error.
constexpr std::size_t kFileBytes = 512ull * 1024 * 1024;

struct Fixture {
  fs::path dir;
  fs::path file;
  fs::path public_key;
  std::string signature;
  bool ok = false;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tovel-bench-verify-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    file = dir / "Tovel_0.66.0_x86_64.AppImage";
    public_key = dir / "key.pub";
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> block(1 << 20);
      // The low byte repeats every 256 positions, beginning 7, 138, 13, so the content is the same
      // in every run.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      // The block is 1 MiB and divides kFileBytes evenly, so 512 writes give exactly the size used
      // for the throughput figures.
      for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
    }
    // -W creates the secret key without a password, so neither this command nor the signing stops
    // at a prompt.
    const std::string keys = "minisign -G -W -f -p '" + public_key.string() + "' -s '" + (dir / "key.sec").string() +
                             "' >/dev/null 2>&1";
    const std::string sign = "minisign -S -s '" + (dir / "key.sec").string() + "' -m '" + file.string() +
                             "' >/dev/null 2>&1";
    // Signing runs only when the key pair was made, and ok needs both commands to exit with 0.
    ok = std::system(keys.c_str()) == 0 && std::system(sign.c_str()) == 0;
    // The tool puts the signature beside the file under the added suffix. If that file is missing,
    // read returns an empty string.
    signature = read(fs::path(file.string() + ".minisig"));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyOurs(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  auto key = tovel::updates::parse_minisign_key_file(Fixture::read(f.public_key));
  if (!key) {
    state.SkipWithError("the public key does not parse");
    return;
  }
  for (auto _ : state) {
    auto verified = tovel::updates::verify_minisign_file(*key, f.file, f.signature);
    if (!verified) state.SkipWithError("the signature did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VerifyMinisignTool(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  const std::string command = "minisign -V -q -p '" + f.public_key.string() + "' -m '" + f.file.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V refused the file");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Wall time is needed here because the tool's work happens in a child process, whose CPU time is
// not counted as this process's own. The benchmark above uses it too, so the two figures compare.
BENCHMARK(BM_VerifyMinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
