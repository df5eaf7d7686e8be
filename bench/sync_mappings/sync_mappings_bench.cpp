// Ingesting a one-character edit into a 5,000-block page, and projecting that page.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "components/sync_mappings/ingest.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_mappings/seed.hpp"

namespace {

namespace sm = tovel::sync_mappings;
namespace se = tovel::sync_engine;

class CountingRandom final : public tovel::sync_protocol::RandomBytes {
public:
    std::expected<void, tovel::sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = static_cast<std::uint8_t>(++n_ * 131);
        return {};
    }

private:
    std::uint64_t n_ = 0;
};

std::string page(std::size_t blocks, std::size_t edited) {
    std::string out;
    for (std::size_t i = 0; i < blocks; ++i) {
        out += std::string((i % 3) * 2, ' ') + (i % 5 == 0 ? "- [ ] " : "- ") + "block number " +
               std::to_string(i) + (i == edited ? "!" : "") + " with some words\n";
    }
    return out;
}

void BM_IngestOneCharacterEdit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string birth = page(n, n);
    const std::string edited = page(n, n / 2);
    CountingRandom random;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = *se::Engine::create(se::ActorId{1});
        auto mapping = *sm::seed_page(engine, birth);
        state.ResumeTiming();
        auto result = sm::ingest_page(engine, mapping, edited, 1, random);
        if (!result || result->ops.size() != 1) state.SkipWithError("unexpected ingest result");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_IngestOneCharacterEdit)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ProjectPage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto engine = *se::Engine::create(se::ActorId{1});
    auto mapping = *sm::seed_page(engine, page(n, n));
    for (auto _ : state) {
        auto p = sm::project_page(engine, mapping.heritage);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_ProjectPage)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
