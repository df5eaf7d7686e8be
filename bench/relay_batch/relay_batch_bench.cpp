// Reading a 64 MiB batch answer (pages whose downloads carry 100 KiB ciphertexts written as arrays
// of numbers) into its typed values.
//
//   NullSaxParse       the floor: nlohmann's event parser over the same bytes with a handler that
//                      does nothing
//   ReadBatchResponse  the reader (goal: at most 1.5x the floor); its "peak_heap_ratio" is the most
//                      heap it held at once over the answer's size (goal: at most 2), counted by the
//                      allocation hooks below
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "features/sync/client/batch/batch_response.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  // The size travels in front of the block so that the release can take it off again.
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (!block) throw std::bad_alloc();
  *block = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return reinterpret_cast<char*>(block) + 16;
}

void counted_free(void* p) {
  if (!p) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  g_live.fetch_sub(*block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr std::size_t kTarget = 64u << 20;
constexpr std::size_t kCiphertext = 100u << 10;

std::string bytes_json(std::mt19937& rng, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(rng() & 0xff);
  }
  return out + "]";
}

// Pages of four envelopes each, until the body passes 64 MiB.
const std::string& answer() {
  static const std::string body = [] {
    std::mt19937 rng(7);
    const std::string id = bytes_json(rng, 16);
    const std::string nonce = bytes_json(rng, 24);
    std::string out = R"({"verdict":"ok","through":9,"pages":[)";
    for (std::uint64_t page = 0; out.size() < kTarget; ++page) {
      if (page) out += ',';
      out += R"({"page":)" + id + R"(,"download":[)";
      for (std::uint64_t seq = 1; seq <= 4; ++seq) {
        if (seq > 1) out += ',';
        out += R"({"vault":)" + id + R"(,"page":)" + id + R"(,"actor":3,"seq":)" + std::to_string(seq) +
               R"(,"kind":"Op","nonce":)" + nonce + R"(,"ciphertext":)" + bytes_json(rng, kCiphertext) + "}";
      }
      out += R"(],"server_vv":{"3":4},"summary":{"actors":{}},"has_snapshot":false})";
    }
    return out + "]}";
  }();
  return body;
}

struct NullHandler {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void NullSaxParse(benchmark::State& state) {
  const std::string& body = answer();
  for (auto _ : state) {
    NullHandler handler;
    const bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &handler);
    if (!ok) state.SkipWithError("the answer did not parse");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(NullSaxParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void ReadBatchResponse(benchmark::State& state) {
  const std::string& body = answer();
  double peak_ratio = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto read = tovel::sync::batch::read_batch_response(body);
    const std::size_t peak = g_peak.load() - before;
    if (!read) state.SkipWithError("the answer did not read");
    peak_ratio = std::max(peak_ratio, static_cast<double>(peak) / static_cast<double>(body.size()));
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_heap_ratio"] = peak_ratio;
}
BENCHMARK(ReadBatchResponse)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
