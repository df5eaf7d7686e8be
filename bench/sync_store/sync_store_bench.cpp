// Committing a one-character edit of a 5,000-block page and restoring pages from a store on disk,
// beside their peers measured in the same run: projecting the page, and an empty one-row write
// transaction on the same store. A commit never reads the frame log, so it costs the same with
// 10,000 frames stored; a restore costs a projection's worth plus a few microseconds per frame.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_mappings/project.hpp"
#include "components/sync_mappings/seed.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = tovel::sync_mappings;
namespace se = tovel::sync_engine;
using namespace tovel;

constexpr std::string_view kVault = "bench-vault";
constexpr std::uint64_t kActor = 2;
constexpr std::size_t kBlocks = 5000;

class CountingRandom final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((n_ >> (8 * (i % 8))) + i);
    ++n_;
    return {};
  }

 private:
  std::uint64_t n_ = 1;
};

// The page of the mappings benchmark; `edited` gets a "!", and `every` is appended to every block
// (`long_block`, when set, to the first block only).
std::string page(std::size_t blocks, std::size_t edited, std::string_view every = "", std::string_view long_block = "") {
  std::string out;
  for (std::size_t i = 0; i < blocks; ++i) {
    out += std::string((i % 3) * 2, ' ') + (i % 5 == 0 ? "- [ ] " : "- ") + "block number " + std::to_string(i) +
           (i == edited ? "!" : "") + " with some words" + std::string(every) +
           (i == 0 ? std::string(long_block) : std::string()) + "\n";
  }
  return out;
}

// After `step` of twenty steps: each step gives every tenth block one more character, so that
// every block gains two.
std::string spread_page(std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    const std::size_t slot = i % 10;
    std::string added;
    if (step >= 1 + slot) added += "a";
    if (step >= 11 + slot) added += "b";
    out += std::string((i % 3) * 2, ' ') + (i % 5 == 0 ? "- [ ] " : "- ") + "block number " + std::to_string(i) +
           " with some words" + added + "\n";
  }
  return out;
}

sync_protocol::Key32 key() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(9);
  return sync_protocol::Key32(sync_protocol::Key32::View(bytes));
}

sync::VaultId vault_id() {
  sync::VaultId id{};
  id.fill(0xa5);
  return id;
}

// A store on disk holding the page seeded from `birth`, then committed to each of `edits`.
struct Store {
  explicit Store(const std::string& birth, const std::vector<std::string>& edits = {}) {
    std::string pattern = (fs::temp_directory_path() / "tovel-syncstore-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    db = std::make_unique<sync::SyncDb>(root, std::make_shared<ExhaustionState>(), false);
    page_id.fill(7);
    state.emplace(restore());
    commit(birth);
    for (const std::string& e : edits) commit(e);
  }
  ~Store() {
    state.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  sync::PageState restore() {
    auto r = sync::restore_page_state(*db, kVault, vault_id(), page_id, kActor, k);
    if (!r) throw std::runtime_error("restore: " + r.error().message());
    return std::move(*r);
  }
  void commit(std::string_view bytes) {
    auto r = sync::commit_local_edit(*db, kVault, *state, k, bytes, random);
    if (!r) throw std::runtime_error("commit: " + r.error().message());
  }
  std::size_t frames() {
    auto f = db->page_frames(kVault, page_id);
    if (!f) throw std::runtime_error("frames");
    return f->size();
  }

  fs::path root;
  std::unique_ptr<sync::SyncDb> db;
  sync::PageId page_id{};
  sync_protocol::Key32 k = key();
  CountingRandom random;
  std::optional<sync::PageState> state;
};

void BM_ProjectPage(benchmark::State& state) {
  auto engine = *se::Engine::create(se::ActorId{kActor});
  auto mapping = *sm::seed_page(engine, page(kBlocks, kBlocks));
  for (auto _ : state) {
    auto p = sm::project_page(engine, mapping.heritage);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProjectPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyWriteTransaction(benchmark::State& state) {
  Store store(page(kBlocks, kBlocks));
  sync_protocol::VersionVector frontier;
  for (auto _ : state) {
    if (!store.db->store_frontier(kVault, store.page_id, frontier)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_EmptyWriteTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration adds or removes the "!" of the middle block: one op, one frame.
void commit_loop(benchmark::State& state, Store& store) {
  const std::string plain = page(kBlocks, kBlocks, "", state.range(0) ? std::string(10000, 'q') : "");
  const std::string marked = page(kBlocks, kBlocks / 2, "", state.range(0) ? std::string(10000, 'q') : "");
  bool mark = true;
  const std::uint64_t before = store.state->next_seq;
  for (auto _ : state) {
    store.commit(mark ? marked : plain);
    mark = !mark;
  }
  if (store.state->next_seq - before != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not one frame per commit");
  state.counters["stored_frames"] = static_cast<double>(store.frames());
}

// Arg 0: an empty log; arg 1: 10,000 frames stored before the first timed commit.
void BM_CommitOneCharacterEdit(benchmark::State& state) {
  const std::string birth = page(kBlocks, kBlocks);
  std::vector<std::string> edits;
  if (state.range(0)) edits.push_back(page(kBlocks, kBlocks, "", std::string(10000, 'q')));
  Store store(birth, edits);
  if (state.range(0) && store.frames() != 10000) {
    state.SkipWithError("expected 10,000 stored frames");
    return;
  }
  commit_loop(state, store);
}
BENCHMARK(BM_CommitOneCharacterEdit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: the seed baseline alone; 1: 10,000 frames over every block (two characters each);
// 2: 5,000 one-character frames in one block.
void BM_Restore(benchmark::State& state) {
  const std::string birth = page(kBlocks, kBlocks);
  std::vector<std::string> edits;
  std::size_t expected = 0;
  if (state.range(0) == 1) {
    // Twenty commits of 500 one-character ops each.
    for (std::size_t round = 0; round < 20; ++round) {
      edits.push_back(spread_page(round + 1));
    }
    expected = 10000;
  } else if (state.range(0) == 2) {
    edits.push_back(page(kBlocks, kBlocks, "", std::string(5000, 'q')));
    expected = 5000;
  }
  Store store(birth, edits);
  if (store.frames() != expected) {
    state.SkipWithError(("unexpected frame count " + std::to_string(store.frames())).c_str());
    return;
  }
  for (auto _ : state) {
    auto restored = store.restore();
    benchmark::DoNotOptimize(restored);
  }
  state.counters["replayed_frames"] = static_cast<double>(expected);
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
