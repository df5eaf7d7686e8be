// The sync store's one-statement accessors after the first open: the sync-db lock, a hash lookup,
// a cached statement. The peer runs the same query on its own connection, preparing the
// statement afresh each time, as a store without the statement cache would.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "components/sync_protocol/version_vector.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/sync_db.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

// Each benchmark makes its own Store, a temporary directory with one frontier row and a run of
// registry frames, and removes it at the end. Two of them read the same frontier, one through
// SyncDb and one through a separate connection to the database file; the third reads a window of
// frames. Seeding happens before the timed loop.
constexpr std::string_view kVault = "bench-vault";

struct Store {
  Store() {
    std::string pattern = (fs::temp_directory_path() / "tovel-syncdb-bench-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so it needs the string's own buffer,
    // and pattern holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    db = std::make_unique<sync::SyncDb>(root, std::make_shared<ExhaustionState>(), false);
    page.fill(7);
    sync_protocol::VersionVector frontier;
    // Eight actors are recorded, with sequence numbers 1001 to 1008.
    for (std::uint64_t actor = 1; actor <= 8; ++actor) frontier.entries()[actor] = 1000 + actor;
    if (!db->store_frontier(kVault, page, frontier)) throw std::runtime_error("store_frontier");
    auto frames = db->write(kVault, [](sqlite::Connection& conn) -> Result<void> {
      for (std::uint64_t seq = 1; seq <= 256; ++seq) {
        // A failed insert ends the callback with its error, which the check on frames below turns
        // into an exception.
        auto r = sync::insert_frame_row(conn, sync::RegistryFrameRow{1, seq, sync::Bytes(200, 0x42)});
        if (!r) return r;
      }
      return {};
    });
    if (!frames) throw std::runtime_error("frames");
  }
  ~Store() {
    // The store is let go before its directory is deleted, and the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::unique_ptr<sync::SyncDb> db;
  sync::PageId page{};
};

void BM_FrontierRead(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto v = store.db->frontier(kVault, store.page);
    // An error and an absent frontier both count as failure, so an empty read can't pass as a fast
    // one.
    if (!v || !*v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FrontierRead);

void BM_FrontierReadPeerUncached(benchmark::State& state) {
  Store store;
  // Opening happens once, outside the loop, so only the per-query work is timed.
  auto conn = sqlite::Connection::open(store.root / std::string(kVault) / "sync.db", sqlite::kOpenReadWrite);
  if (!conn) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto stmt = conn->prepare("SELECT vv FROM sync_frontier WHERE page = ?1");
    if (!stmt || !stmt->bind_blob(1, store.page) || !stmt->step().value_or(false)) state.SkipWithError("read failed");
    auto v = sync_protocol::decode_version_vector(*stmt->column_blob_strict(0));
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FrontierReadPeerUncached);

void BM_FramesAfter64(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    // Frames 101 to 256 number 156, so the limit of 64 decides the result's size.
    auto frames = store.db->frames_after(kVault, sync_protocol::kRegistryPageId, 1, 100, 64);
    if (!frames || frames->size() != 64) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_FramesAfter64);

}  // namespace
