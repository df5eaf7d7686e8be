// Applying 2,000 served registry frames of another device (one new note each) to a real, empty
// store, as a first sync does; beside it the floor measured in the same run: the same frames
// opened with the protocol library and inserted into a store in one transaction. Each iteration
// starts from a fresh store, made and opened outside the timing.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/registry.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;

constexpr std::uint64_t kFrames = 2000;
constexpr std::uint64_t kOwnActor = 1;
constexpr std::uint64_t kPeer = 2;
constexpr std::string_view kVault = "vault-bench";

struct Served {
  Served() {
    key.fill(0x33);
    vault_id.fill(0x44);
    sync_protocol::OsRandomBytes random;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      sync::PageId page{};
      for (std::size_t b = 0; b < 8; ++b) page[b] = static_cast<std::uint8_t>((i + 1) >> (b * 8));
      page[15] = 0x5a;
      const sync::PageRegister reg{{1'700'000'000'000 + i, 0}, kPeer, false, page,
                                   "notes/folder " + std::to_string(i % 40) + "/note " + std::to_string(i) + ".md"};
      auto sealed = sync::seal_register_frame(sync::KeyView(key), vault_id, kPeer, i + 1, reg, random);
      if (!sealed) throw std::runtime_error("seal");
      frames.push_back(sealed->envelope);
    }
  }
  std::array<std::uint8_t, 32> key{};
  sync::VaultId vault_id{};
  std::vector<sync_protocol::Envelope> frames;
};

const Served& served() {
  static const Served s;
  return s;
}

// A store made and opened (created, migrated) before the timing starts.
struct FreshStore {
  FreshStore() : db(root.path(), std::make_shared<ExhaustionState>(), false) {
    if (!db.frontier(kVault, sync_protocol::kRegistryPageId)) throw std::runtime_error("open");
  }
  testing::TempDir root{"tovel-registry-apply-bench"};
  sync::SyncDb db;
};

// Runs `body` on a fresh store each iteration, timing only the body; a false answer stops the run.
template <class Body>
void on_fresh_stores(benchmark::State& bench, Body&& body) {
  for (auto _ : bench) {
    bench.PauseTiming();
    auto store = std::make_unique<FreshStore>();
    bench.ResumeTiming();
    if (!body(*store)) return;
    bench.PauseTiming();
    store.reset();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kFrames));
}

void BM_ApplyServedRegistryFrames(benchmark::State& bench) {
  const Served& s = served();
  sync_protocol::OsRandomBytes random;
  on_fresh_stores(bench, [&](FreshStore& store) {
    sync::RegistryState state;
    state.vault_root = store.root.path();
    state.actor = kOwnActor;
    state.vault_id = s.vault_id;
    auto effects = sync::apply_registry_frames(state, store.db, kVault, sync::KeyView(s.key), s.frames, random);
    if (!effects || state.frontier.get(kPeer).value_or(0) != kFrames || !effects->refused.empty()) {
      bench.SkipWithError("the batch was not applied whole");
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_ApplyServedRegistryFrames)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FloorOpenAndInsertInOneTransaction(benchmark::State& bench) {
  const Served& s = served();
  on_fresh_stores(bench, [&](FreshStore& store) {
    std::size_t opened = 0;
    auto stored = store.db.write(kVault, [&](sqlite::Connection& conn) -> Result<void> {
      for (const sync_protocol::Envelope& env : s.frames) {
        auto plain = sync_protocol::open_frame_payload(sync::KeyView(s.key), env.nonce,
                                                       sync_protocol::FrameAadKind::Register, env.vault, env.page,
                                                       env.actor, env.seq, env.ciphertext);
        if (!plain) continue;
        auto reg = sync_protocol::decode_page_register(*plain);
        if (!reg) continue;
        ++opened;
        if (auto r = sync::insert_frame(conn, env.page, env.actor, env.seq, env.encode()); !r) return r;
      }
      return {};
    });
    if (!stored || opened != kFrames) {
      bench.SkipWithError("a frame did not open or store");
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_FloorOpenAndInsertInOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
