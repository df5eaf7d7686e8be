// Building and sealing the compaction of a page whose store holds a checkpoint and 5,000 frames
// above it; beside it the floor measured in the same run: restoring the same page from its
// checkpoint and frames and sealing its engine snapshot. The goal is at most 1.5x the floor.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "components/sync_protocol/engine_state.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/drive/batch_round/compaction/compaction.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;

// Fixture fills one on-disk store through real local edits, folds the early ones into a checkpoint
// and leaves a long run of frames above it. Both benchmarks then read that same fixture. Each pass
// of either loop ends in seal_compaction with the same key, nonce, vault and page, so the
// difference in time comes from how the state to be sealed is obtained.
constexpr std::string_view kVault = "bench-vault";
constexpr std::uint64_t kActor = 3;
constexpr int kCheckpointEdits = 130;
constexpr int kFramesAbove = 5000;

struct Fixture {
  Fixture() {
    db = std::make_unique<sync::SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
    key.fill(0x42);
    vault.fill(0x17);
    page.fill(0x21);
    auto restored = sync::restore_page_state(*db, kVault, vault, page, kActor, view());
    if (!restored) throw std::runtime_error(restored.error().message());
    sync::PageState& state = *restored;
    std::string text = "# Long note\n";
    // The heading is committed before the numbered edits, so the checkpoint covers 131 commits.
    commit(state, text);
    // Each edit adds a list item.
    auto edit = [&](int i) { commit(state, text += "- item " + std::to_string(i) + "\n"); };
    for (int i = 1; i <= kCheckpointEdits; ++i) edit(i);
    // next_seq is the number the next frame will take, so next_seq - 1 is the last one committed
    // and this cut takes in everything so far.
    const sync_protocol::VersionVector at_checkpoint =
        sync_protocol::VersionVector::from_map({{kActor, state.next_seq - 1}});
    auto built = sync::build_compaction(*db, kVault, vault, page, kActor, view(), at_checkpoint);
    if (!built) throw std::runtime_error(built.error().message());
    // The checkpoint is stored before the frames up to its floor are pruned, and || stops at the
    // first failure. Pruning first could leave the page with neither the frames nor a state that
    // replaces them.
    if (!sync::advance_gc_checkpoint(*db, kVault, page, built->cut, built->floor, built->state) ||
        !db->prune_frames_through(kVault, built->floor, page)) {
      throw std::runtime_error("checkpoint");
    }
    const std::uint64_t base = state.next_seq - 1;
    // The loop counts sequence numbers, not edits, so it still reaches 5,000 frames if one edit
    // yields several. Item numbers carry on from 131.
    for (int i = kCheckpointEdits + 1; state.next_seq - 1 < base + kFramesAbove; ++i) edit(i);
    cut = sync_protocol::VersionVector::from_map({{kActor, state.next_seq - 1}});
  }
  void commit(sync::PageState& state, const std::string& text) {
    if (auto r = sync::commit_local_edit(*db, kVault, state, view(), text, sync_protocol::os_random_bytes()); !r) {
      throw std::runtime_error(r.error().message());
    }
  }
  sync::KeyView view() const { return sync::KeyView(key); }

  // Members are destroyed in reverse order, so db, declared after root, goes before the directory
  // it lives in.
  testing::TempDir root{"tovel-compaction-bench"};
  std::unique_ptr<sync::SyncDb> db;
  std::array<std::uint8_t, 32> key{};
  sync::VaultId vault{};
  sync::PageId page{};
  sync_protocol::VersionVector cut;
  sync_protocol::Nonce nonce{};
};

// The static is built on the first call, outside the timed loops, and spares later calls the
// thousands of commits.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildAndSealCompaction(benchmark::State& bench) {
  Fixture& f = fixture();
  for (auto _ : bench) {
    auto built = sync::build_compaction(*f.db, kVault, f.vault, f.page, kActor, f.view(), f.cut);
    if (!built) {
      bench.SkipWithError(built.error().message().c_str());
      return;
    }
    auto sealed = sync_protocol::seal_compaction(f.view(), f.nonce, f.vault, f.page, built->cut, built->state);
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_BuildAndSealCompaction)->Unit(benchmark::kMillisecond);

void BM_FloorRestoreAndSealSnapshot(benchmark::State& bench) {
  Fixture& f = fixture();
  for (auto _ : bench) {
    auto restored = sync::restore_page_state(*f.db, kVault, f.vault, f.page, kActor, f.view());
    if (!restored) {
      bench.SkipWithError(restored.error().message().c_str());
      return;
    }
    // Encoding the snapshot is part of the floor's time. With no built compaction to supply a cut,
    // the fixture's own is sealed.
    const sync::Bytes state = sync_protocol::encode_compaction_blob(restored->engine.snapshot());
    auto sealed = sync_protocol::seal_compaction(f.view(), f.nonce, f.vault, f.page, f.cut, state);
    benchmark::DoNotOptimize(sealed.data());
  }
}
BENCHMARK(BM_FloorRestoreAndSealSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
