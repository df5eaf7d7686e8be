// Restoring a registry of 50,000 stored frames written by five actors (10,000 each, one page per
// frame); beside it the floor measured in the same run: the same 50,000 encoded frames decoded,
// opened and their registers decoded with the protocol library alone, with no store and no map.
// The goal is at most 2x the floor. The restore's figure leaves out freeing the restored state,
// which a round keeps.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;

constexpr int kActors = 5;
constexpr int kPerActor = 10000;
constexpr std::uint64_t kOwnActor = 1;
constexpr std::string_view kVault = "vault-bench";

class StepBytes final : public sync_protocol::RandomBytes {
 public:
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++next_ * 131);
    return {};
  }

 private:
  std::uint64_t next_ = 0;
};

sync::PageId page_of(int actor, int i) {
  sync::PageId page{};
  const std::uint32_t n = static_cast<std::uint32_t>(actor * kPerActor + i) * 2654435761u;
  for (std::size_t b = 0; b < page.size(); ++b) page[b] = static_cast<std::uint8_t>(n >> (b % 4 * 8));
  page[15] = static_cast<std::uint8_t>(actor);
  return page;
}

struct Fixture {
  Fixture() {
    key.fill(0x33);
    vault_id.fill(0x44);
    db = std::make_unique<sync::SyncDb>(root.path(), std::make_shared<ExhaustionState>(), false);
    StepBytes random;
    sync::VersionVector::Map frontier;
    for (int a = 0; a < kActors; ++a) {
      const std::uint64_t actor = kOwnActor + static_cast<std::uint64_t>(a);
      if (actor != kOwnActor) frontier[actor] = kPerActor;
      for (int i = 0; i < kPerActor; ++i) {
        const sync::PageRegister reg{{1'700'000'000'000 + static_cast<std::uint64_t>(i), 0}, actor, i % 7 == 0,
                                     page_of(a, i), "notes/folder " + std::to_string(i % 50) + "/note " +
                                                        std::to_string(i) + ".md"};
        auto sealed = sync::seal_register_frame(sync::KeyView(key), vault_id, actor,
                                                static_cast<std::uint64_t>(i) + 1, reg, random);
        if (!sealed) throw std::runtime_error("seal");
        frames.push_back(sealed->frame);
        coords.emplace_back(actor, static_cast<std::uint64_t>(i) + 1);
      }
    }
    auto stored = db->write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
      for (std::size_t i = 0; i < frames.size(); ++i) {
        auto r = sync::insert_frame(conn, sync_protocol::kRegistryPageId, coords[i].first, coords[i].second, frames[i]);
        if (!r) return r;
      }
      return {};
    });
    if (!stored) throw std::runtime_error("store: " + stored.error().message());
    if (!db->store_frontier(kVault, sync_protocol::kRegistryPageId, sync::VersionVector::from_map(frontier))) {
      throw std::runtime_error("frontier");
    }
  }
  testing::TempDir root{"tovel-registry-bench"};
  std::unique_ptr<sync::SyncDb> db;
  std::array<std::uint8_t, 32> key{};
  sync::VaultId vault_id{};
  std::vector<sync::Bytes> frames;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> coords;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RestoreRegistry(benchmark::State& bench) {
  Fixture& f = fixture();
  for (auto _ : bench) {
    auto state = sync::restore_registry_frames(*f.db, kVault, f.vault_id, f.root.path(), kOwnActor,
                                               sync::KeyView(f.key));
    if (!state || state->registers.size() != f.frames.size()) {
      bench.SkipWithError("restore did not rebuild every register");
      return;
    }
    benchmark::DoNotOptimize(state->next_seq);
    // The restored state is kept for the round that asked for it; letting it go is not part of the
    // restore, and freeing 50,000 map entries with their paths would be timed as if it were.
    bench.PauseTiming();
    { const sync::RegistryState gone = std::move(*state); }
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(f.frames.size()));
}
BENCHMARK(BM_RestoreRegistry)->Unit(benchmark::kMillisecond);

void BM_FloorDecodeAndOpenFrames(benchmark::State& bench) {
  Fixture& f = fixture();
  for (auto _ : bench) {
    std::size_t opened = 0;
    for (const sync::Bytes& bytes : f.frames) {
      auto env = sync_protocol::Envelope::decode(bytes);
      if (!env) continue;
      auto plain = sync_protocol::open_frame_payload(sync::KeyView(f.key), env->nonce,
                                                     sync_protocol::FrameAadKind::Register, env->vault, env->page,
                                                     env->actor, env->seq, env->ciphertext);
      if (!plain) continue;
      auto reg = sync_protocol::decode_page_register(*plain);
      if (reg) ++opened;
      benchmark::DoNotOptimize(reg);
    }
    if (opened != f.frames.size()) {
      bench.SkipWithError("a frame did not open");
      return;
    }
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(f.frames.size()));
}
BENCHMARK(BM_FloorDecodeAndOpenFrames)->Unit(benchmark::kMillisecond);

}  // namespace
