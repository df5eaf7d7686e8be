// A history sweep with nothing to change: 100,000 relay keys (20,000 of them this device's, the
// rest a peer's), all held by the store, and a snapshot of this device's 20,000 shared records.
//
//   IndexedSelects  the floor: the same keys read with one indexed SELECT each in one transaction
//   Sweep           sweep_shared_history over the keys and the snapshot (goal: at most 2x the floor)
#include <benchmark/benchmark.h>

#include <memory>

#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/offline_relay.hpp"
#include "features/sync/drive/history_lane/statements.hpp"
#include "features/sync/drive/history_lane/sweep.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using namespace tovel::sync::history_lane;

// Together with kPeer this gives the 100,000 keys; the snapshot holds only these 20,000.
constexpr std::uint64_t kOwn = 20'000;
constexpr std::uint64_t kPeer = 80'000;
constexpr std::uint64_t kActor = 9;
constexpr std::uint64_t kPeerActor = 77;
constexpr std::string_view kVault = "0123456789abcdef";

// Filled once and shared by both benchmarks and all their iterations. That works because neither
// is meant to change it: IndexedSelects only reads, and Sweep reports an error if the sweep
// changed anything.
struct Store {
  testing::TempDir root;
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  history::HistoryDb db{root.path(), exhaustion};
  lane_testing::OfflineHistoryRelay relay;
  std::array<std::uint8_t, 32> key{};
  std::unique_ptr<HistoryLaneContext> context;
  // Every inserted record adds its (actor, seq) here, and those of kActor go into snapshot too, so
  // both sets mirror the store.
  CoordinateSet keys;
  CoordinateSet snapshot;
  // The constructor does not throw on a failed fill. It leaves this false with the reason in
  // error, and each benchmark checks it before its loop.
  bool ready = false;
  std::string error;

  Store() {
    key.fill(0x42);
    history::HistoryPlane plane{};
    plane.fill(0x02);
    context = std::make_unique<HistoryLaneContext>(
        HistoryLaneContext{relay, db, std::string(kVault), {}, plane, kActor, key});
    history::HistoryPageId page{};
    page.fill(0x05);
    // The first error returned inside the callback ends the fill before the commit and comes back
    // through filled.
    auto filled = with_writer(db, kVault, [&](sqlite::Connection& conn) -> Result<void> {
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      if (auto r = run(conn, "INSERT INTO history_pages (id, path) VALUES (?1, 'a.md')",
                       [&](sqlite::Statement& s) { return s.bind_blob(1, view_of(page)); });
          !r) {
        return r;
      }
      // Inserts one record and notes its key. The key is added before the insert is known to
      // succeed, which does no harm: a failed insert leaves ready false, and the sets are then not
      // used in a timed loop.
      auto add = [&](std::uint64_t actor, std::uint64_t seq) -> Result<void> {
        history::HistoryRecordRow row;
        row.plane = plane;
        row.actor = actor;
        row.seq = static_cast<std::int64_t>(seq);
        row.kind = "revision";
        row.page = page;
        row.minted_at_ms = static_cast<std::int64_t>(1'000 + seq);
        // True for the 20,000 records of actor 9 and false for the 80,000 of actor 77.
        row.own = actor == kActor;
        // Marked as shared already, the peer's records and this device's alike, so that the sweep
        // finds nothing to ship again.
        row.shared = 1;
        row.path = "a.md";
        row.revision_kind = "save";
        row.content_state = "none";
        const std::uint64_t actors[] = {actor};
        row.actors = history::encode_actor_list(actors);
        row.provenance = history::Provenance{};
        keys.emplace(actor, seq);
        if (actor == kActor) snapshot.emplace(actor, seq);
        return history::insert_history_record(conn, row);
      };
      for (std::uint64_t seq = 1; seq <= kOwn; ++seq) {
        if (auto r = add(kActor, seq); !r) return r;
      }
      // Sequence numbers start at 1 again. They do not clash with the loop above, because the
      // actor is part of the key: (9, 1) and (77, 1) are two records.
      for (std::uint64_t seq = 1; seq <= kPeer; ++seq) {
        if (auto r = add(kPeerActor, seq); !r) return r;
      }
      // A device with a cursor: the capture point is not taken.
      if (auto r = write_history_cursor(conn, plane, 500); !r) return r;
      // The commit's own result is returned, so a failed commit also leaves ready false.
      return tx->commit();
    }, true);
    ready = filled.has_value();
    if (!filled) error = filled.error().message();
  }
};

Store& store() {
  // Built on the first call, before that benchmark's timed loop, and reused by the other one.
  static Store s;
  return s;
}

void IndexedSelects(benchmark::State& state) {
  Store& s = store();
  // No return is needed: after SkipWithError the loop below runs no iterations.
  if (!s.ready) state.SkipWithError(("the store could not be filled: " + s.error).c_str());
  for (auto _ : state) {
    // Starts at zero in each iteration, so every pass has to find all the keys by itself.
    std::uint64_t found = 0;
    auto read = with_writer(s.db, kVault, [&](sqlite::Connection& conn) -> Result<void> {
      // One transaction around all the reads spares each SELECT from opening its own.
      auto tx = sqlite::Transaction::begin(conn);
      if (!tx) return std::unexpected(std::move(tx.error()));
      for (const auto& [actor, seq] : s.keys) {
        auto held = answers_row(conn, "SELECT 1 FROM history_records WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                                [&](sqlite::Statement& st) { return bind_coordinate(st, s.context->plane, actor, seq); });
        // A failed query ends the pass with an error, while a missing row only adds 0 to found;
        // the check after the pass catches both.
        if (!held) return std::unexpected(std::move(held.error()));
        found += *held;
      }
      return tx->commit();
    });
    if (!read || found != s.keys.size()) state.SkipWithError("the keys were not all found");
  }
  state.counters["keys"] = static_cast<double>(s.keys.size());
}
BENCHMARK(IndexedSelects)->Unit(benchmark::kMillisecond)->Iterations(5);

// Times the sweep over the keys that IndexedSelects reads one by one, so the two times can be
// compared directly.
void Sweep(benchmark::State& state) {
  Store& s = store();
  if (!s.ready) state.SkipWithError(("the store could not be filled: " + s.error).c_str());
  for (auto _ : state) {
    auto report = sweep_shared_history(*s.context, s.keys, 900, s.snapshot);
    // Every field must be false or zero. One record shipped again, for example, would mean that
    // this iteration did more than compare, and that later ones start from a changed store.
    if (!report || report->cursor_reset || report->capture_adopted || report->reshipped || report->confirmed ||
        report->rekeyed) {
      state.SkipWithError("the sweep changed something or failed");
    }
  }
  // Reports the set sizes beside the times, so a result shows how much work it covers.
  state.counters["keys"] = static_cast<double>(s.keys.size());
  state.counters["snapshot"] = static_cast<double>(s.snapshot.size());
}
BENCHMARK(Sweep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
