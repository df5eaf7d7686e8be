// Hot paths of the page engine, and a long convergence run over many more seeds than the tests.
// Loading the state of a freshly seeded 4 KiB note (80 blocks of 50 characters) and letting the
// engine go again, which every onboarded page does; and loading a long page whose log must be
// replayed record by record.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/components/sync_engine/replica_sim.hpp"
#include "components/sync_engine/engine.hpp"

namespace se = tovel::sync_engine;

namespace {

// Each iteration is one seed of the randomised multi-replica run; a divergence fails the run.
void BM_ReplicaConvergence(benchmark::State& state) {
    std::uint64_t seed = 0xB0000000;
    std::size_t ops = 0;
    for (auto _ : state) {
        const auto outcome = se::testing::run_replicas(seed++, static_cast<int>(state.range(0)));
        if (!outcome.converged) {
            state.SkipWithError(("seed " + std::to_string(seed - 1) + " diverged: " + outcome.failure).c_str());
            break;
        }
        ops += outcome.ops;
    }
    state.counters["ops"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplicaConvergence)->Arg(60)->Arg(200)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// Typing one character at a time at the end of a block.
void BM_TypeAtEnd(benchmark::State& state) {
    for (auto _ : state) {
        auto e = se::Engine::create(se::ActorId{3});
        std::uint64_t now = 1;
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            auto ops = e->apply_text_splice(se::BlockId{1}, static_cast<std::size_t>(i), 0, "a", now++);
            benchmark::DoNotOptimize(ops);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TypeAtEnd)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Receiving many block creates in reverse id order: each one is slotted into the move log.
void BM_LateCreates(benchmark::State& state) {
    std::vector<se::Op> ops;
    std::optional<se::Pos> prev;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        auto pos = se::Pos::after(prev, std::nullopt, se::ActorId{5});
        prev = *pos;
        ops.push_back(se::Op{se::OpId{{static_cast<std::uint64_t>(i + 1), 0}, se::ActorId{5}},
                             se::Create{se::BlockId{static_cast<std::uint64_t>(i)}, se::Parent::Root, *pos, "paragraph"}});
    }
    for (auto _ : state) {
        auto e = se::Engine::create(se::ActorId{9});
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
            benchmark::DoNotOptimize(e->apply(*it, 1, true));
        }
        benchmark::DoNotOptimize(e->sorted_children(se::Parent::Root));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LateCreates)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The state seeding gives a note of `blocks` lines of `chars` characters: baseline blocks under
// the root, each with a chain of baseline elements.
se::EngineSnapshot seeded_state(std::size_t blocks, std::size_t chars) {
    se::EngineSnapshot s;
    s.actor = se::ActorId{7};
    std::optional<se::Pos> prev;
    for (std::size_t b = 0; b < blocks; ++b) {
        const se::OpId op{se::Hlc{0, b}, se::ActorId::BASELINE};
        const se::BlockId id{b};
        auto pos = se::Pos::between(prev, std::nullopt, se::ActorId::BASELINE);
        prev = *pos;
        s.applied.push_back(op);
        s.moves.push_back(se::MoveEntry{op, id, se::Parent::Root, *pos, std::nullopt});
        s.types.push_back(se::TypeEntry{id, "paragraph", op});
        se::TextEntry text{id, {}};
        for (std::size_t k = 0; k < chars; ++k) {
            std::optional<se::ElemId> anchor;
            if (k > 0) anchor = se::ElemId{se::ActorId::BASELINE, k - 1};
            text.records.push_back(se::TextRecord{se::ElemId{se::ActorId::BASELINE, k}, anchor, se::Side::Right,
                                                  static_cast<char32_t>('a' + k % 26), false});
        }
        s.texts.push_back(std::move(text));
    }
    return s;
}

void BM_LoadSeededNote(benchmark::State& state) {
    const se::EngineSnapshot s = seeded_state(80, 50);
    std::size_t texts = 0;
    for (auto _ : state) {
        auto e = se::Engine::load_snapshot(s);
        if (!e) {
            state.SkipWithError(e.error().message.c_str());
            break;
        }
        texts = e->texts().size();
        benchmark::DoNotOptimize(e);
    }
    if (texts != 80) state.SkipWithError("the state did not load whole");
}
BENCHMARK(BM_LoadSeededNote)->Unit(benchmark::kMicrosecond);

// The same seed written straight into an engine that holds nothing, as a first sync seeds a page.
void BM_SeedFreshNote(benchmark::State& state) {
    const se::EngineSnapshot s = seeded_state(80, 50);
    std::vector<se::SeedBlock> blocks;
    for (std::size_t b = 0; b < s.moves.size(); ++b) {
        std::u32string text;
        for (const se::TextRecord& r : s.texts[b].records) text.push_back(r.ch);
        blocks.push_back(se::SeedBlock{s.moves[b].id, s.moves[b].block, s.moves[b].parent, s.moves[b].pos,
                                       s.types[b].label, std::move(text)});
    }
    std::size_t texts = 0;
    for (auto _ : state) {
        auto e = se::Engine::create(s.actor);
        if (!e || !e->seed_fresh(blocks)) {
            state.SkipWithError("the seed was refused");
            break;
        }
        texts = e->texts().size();
        benchmark::DoNotOptimize(e);
    }
    if (texts != 80) state.SkipWithError("the seed did not land whole");
}
BENCHMARK(BM_SeedFreshNote)->Unit(benchmark::kMicrosecond);

// A long page whose blocks were all moved once after they were made, with block ids drawn at
// random as pages mint them: loading it replays the log record by record, each placement landing
// anywhere in the block maps.
void BM_LoadMovedPage(benchmark::State& state) {
    const auto blocks = static_cast<std::size_t>(state.range(0));
    auto writer = se::Engine::create(se::ActorId{5});
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<se::BlockId> ids;
    std::vector<se::Pos> positions;
    std::optional<se::Pos> prev;
    for (std::size_t b = 0; b < blocks; ++b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ids.push_back(se::BlockId{x});
        positions.push_back(*se::Pos::after(prev, std::nullopt, se::ActorId{5}));
        prev = positions.back();
    }
    std::uint64_t now = 1;
    for (std::size_t b = 0; b < blocks; ++b) {
        (void)writer->mint(se::Create{ids[b], se::Parent::Root, positions[b], "paragraph"}, now++);
    }
    // Each block moves to the slot of the block half a page on.
    for (std::size_t b = 0; b < blocks; ++b) {
        const se::Pos& left = positions[(b + blocks / 2) % blocks];
        auto pos = se::Pos::between(left, std::nullopt, se::ActorId{5});
        (void)writer->mint(se::Move{ids[b], se::Parent::Root, *pos}, now++);
    }
    const se::EngineSnapshot s = writer->snapshot();
    std::size_t placed = 0;
    for (auto _ : state) {
        auto e = se::Engine::load_snapshot(s);
        if (!e) {
            state.SkipWithError(e.error().message.c_str());
            break;
        }
        placed = e->tree_nodes().size();
        benchmark::DoNotOptimize(e);
    }
    if (placed != blocks) state.SkipWithError("the page did not load whole");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.moves.size()));
}
BENCHMARK(BM_LoadMovedPage)->Arg(500)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A long paste: blocks created one after another in clock order, as a peer's ingest mints them,
// with random block ids (as ingest draws them), each given a few characters of text.
void BM_PastedBlocks(benchmark::State& state) {
    std::vector<se::Op> ops;
    std::optional<se::Pos> prev;
    std::uint64_t id = 0x9E3779B97F4A7C15ull, clock = 1;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        id = id * 6364136223846793005ull + 1442695040888963407ull;
        auto pos = se::Pos::after(prev, std::nullopt, se::ActorId{5});
        prev = *pos;
        const se::BlockId block{id};
        ops.push_back(se::Op{se::OpId{{clock++, 0}, se::ActorId{5}}, se::Create{block, se::Parent::Root, *pos, "paragraph"}});
        std::optional<se::ElemId> anchor;
        for (std::uint64_t k = 0; k < 4; ++k) {
            const se::ElemId elem{se::ActorId{5}, clock};
            ops.push_back(se::Op{se::OpId{{clock++, 0}, se::ActorId{5}},
                                 se::TextInsert{block, elem, anchor, se::Side::Right, static_cast<char32_t>('a' + k)}});
            anchor = elem;
        }
    }
    for (auto _ : state) {
        auto e = se::Engine::create(se::ActorId{9});
        for (const se::Op& op : ops) benchmark::DoNotOptimize(e->apply(op, 1, true));
        benchmark::DoNotOptimize(e->sorted_children(se::Parent::Root));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PastedBlocks)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
