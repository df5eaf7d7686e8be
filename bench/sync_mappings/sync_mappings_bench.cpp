// Ingesting a one-character edit into a 5,000-block page, and projecting that page. Ingesting
// an edit of many blocks of a 3,000-block page (the first, the last and every tenth, so that no
// common prefix or suffix is left and the middle is too large for one table) beside a one-block
// edit of the same page and beside its floor, reading the edited page into blocks, which every
// ingest does before it compares anything. Seeding a 4 KiB note of 80 lines into a fresh engine
// and letting it go, as onboarding does for every page it takes. Ingesting a one-line edit of a
// 2 KiB note and projecting the note right after, as a sync round does for each edited note.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "../../tests/components/sync_mappings/fixtures.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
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

// Times only the ingest of `edited` into a freshly seeded page of `birth`: seeding and tearing
// down the page's state (a large engine takes a while to free) happen with the timer paused.
void time_ingest(benchmark::State& state, const std::string& birth, const std::string& edited,
                 std::size_t expected_ops) {
    CountingRandom random;
    std::optional<se::Engine> engine;
    std::optional<sm::PageMapping> mapping;
    std::optional<se::EngineResult<sm::IngestResult>> result;
    for (auto _ : state) {
        state.PauseTiming();
        result.reset();
        engine.reset();
        engine.emplace(*se::Engine::create(se::ActorId{1}));
        mapping.emplace(*sm::seed_page(*engine, birth));
        state.ResumeTiming();
        result.emplace(sm::ingest_page(*engine, *mapping, edited, 1, random));
        if (!*result || (*result)->ops.size() != expected_ops) state.SkipWithError("unexpected ingest result");
        benchmark::DoNotOptimize(result);
    }
}

void BM_IngestOneCharacterEdit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    time_ingest(state, page(n, n), page(n, n / 2), 1);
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

namespace smt = tovel::sync_mappings::testing;

constexpr std::size_t kLongPage = 3000;

// The long page with every `stride`-th block (and the last) edited in place; stride 0 edits
// only the block in the middle.
std::string long_page_edited(std::size_t stride) {
    std::vector<smt::Line> lines = smt::long_page(kLongPage);
    for (std::size_t i = 0; i < kLongPage; ++i) {
        const bool edit = stride == 0 ? i == kLongPage / 2 : i % stride == 0 || i + 1 == kLongPage;
        if (edit) lines[i].text += " (edited)";
    }
    return smt::render(lines);
}

// Every block keeps its identity: the edit is one text insert per added character.
void ingest_long_page(benchmark::State& state, std::size_t stride, std::size_t edited_blocks) {
    time_ingest(state, smt::render(smt::long_page(kLongPage)), long_page_edited(stride),
                edited_blocks * std::string(" (edited)").size());
}

void BM_IngestEditOfManyBlocks(benchmark::State& state) { ingest_long_page(state, 10, kLongPage / 10 + 1); }
BENCHMARK(BM_IngestEditOfManyBlocks)->Unit(benchmark::kMillisecond);

void BM_IngestEditOfOneBlock(benchmark::State& state) { ingest_long_page(state, 0, 1); }
BENCHMARK(BM_IngestEditOfOneBlock)->Unit(benchmark::kMillisecond);

// The floor: reading the edited page into rendered blocks and their parts, as ingest does first.
void BM_IngestFloorReadBlocks(benchmark::State& state) {
    const std::string edited = long_page_edited(10);
    for (auto _ : state) {
        const auto doc = tovel::markdown::parse_document(sm::well_formed_text(edited));
        std::vector<std::pair<std::string, sm::BlockParts>> blocks;
        blocks.reserve(doc.blocks.size());
        for (const auto& pb : doc.blocks) blocks.emplace_back(tovel::markdown::render_block(pb), sm::block_parts(pb));
        if (blocks.size() != kLongPage) state.SkipWithError("unexpected block count");
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_IngestFloorReadBlocks)->Unit(benchmark::kMillisecond);

// A note of 4 KiB as onboarding finds it: a heading and lines of about fifty characters.
std::string found_note() {
    std::string text = "# a found note\n";
    while (text.size() < 4096) text += "a line of the note as it was found, number " + std::to_string(text.size()) + "\n";
    text.resize(4095);
    text += '\n';
    return text;
}

void BM_SeedFoundNote(benchmark::State& state) {
    const std::string note = found_note();
    std::size_t blocks = 0;
    for (auto _ : state) {
        auto engine = *se::Engine::create(se::ActorId{1});
        auto mapping = sm::seed_page(engine, note);
        if (!mapping) {
            state.SkipWithError(mapping.error().message.c_str());
            break;
        }
        blocks = mapping->heritage.size();
        benchmark::DoNotOptimize(engine);
    }
    if (blocks < 80) state.SkipWithError("the note was not seeded whole");
}
BENCHMARK(BM_SeedFoundNote)->Unit(benchmark::kMicrosecond);

// A note of about 2 KiB as a sync round meets it: a heading and 40 list lines of about fifty
// bytes, line `edited` carrying `mark` (40 edits none).
std::string round_note(std::size_t edited, std::size_t mark) {
    std::string text = "# Note 7\n\n";
    for (std::size_t line = 0; line < 40; ++line) {
        text += line == edited ? "- edited " + std::to_string(mark) + " of note 7" : "- line " + std::to_string(line) + " of note 7";
        text.append(48 - std::min<std::size_t>(text.size() % 50, 48), ' ');
        text += '\n';
    }
    return text;
}

// One line of such a note edited since the page's mapping was made, the page's projection made
// before: what the round's ingest does for each edited note, and what its projection leg does
// right after (the projection remembered from before the edit, only the edit's own ops since).
struct RoundNote {
    std::optional<se::Engine> engine;
    std::optional<sm::PageMapping> mapping;
    std::optional<sm::ProjectionMemo> memo;

    void seed() {
        memo.reset();
        mapping.reset();
        engine.reset();
        engine.emplace(*se::Engine::create(se::ActorId{1}));
        mapping.emplace(*sm::seed_page(*engine, round_note(40, 0)));
        (void)sm::project_page_remembered(*engine, mapping->heritage, memo);
    }
};

void BM_IngestRoundNoteLineEdit(benchmark::State& state) {
    CountingRandom random;
    RoundNote note;
    const std::string edited = round_note(17, 1);
    for (auto _ : state) {
        state.PauseTiming();
        note.seed();
        state.ResumeTiming();
        auto result = sm::ingest_page(*note.engine, *note.mapping, edited, 1, random);
        if (!result || result->ops.empty()) state.SkipWithError("unexpected ingest result");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_IngestRoundNoteLineEdit)->Unit(benchmark::kMicrosecond);

void BM_ProjectRoundNoteAfterLineEdit(benchmark::State& state) {
    CountingRandom random;
    RoundNote note;
    const std::string edited = round_note(17, 1);
    for (auto _ : state) {
        state.PauseTiming();
        note.seed();
        const std::uint64_t before = note.engine->revision();
        auto ingested = sm::ingest_page(*note.engine, *note.mapping, edited, 1, random);
        if (!ingested) {
            state.SkipWithError("the edit was not taken in");
            break;
        }
        sm::note_local_ops(note.memo, before, *note.engine, ingested->ops);
        state.ResumeTiming();
        auto projected = sm::project_page_remembered(*note.engine, note.mapping->heritage, note.memo);
        if (!projected || projected->text != edited) state.SkipWithError("the projection is not the edited note");
        benchmark::DoNotOptimize(projected);
    }
}
BENCHMARK(BM_ProjectRoundNoteAfterLineEdit)->Unit(benchmark::kMicrosecond);

}  // namespace
