// A vault's first activation with page history on, over the generated vault of
// generated_vault.hpp, each figure beside the rebuild measured in the same run.
//
//   Rebuild             a full rebuild into a fresh cache.db (the floor of the ratio)
//   AdoptEveryNote      the reconcile capture of every note of the vault into a fresh history
//                       store, as a first activation runs it (goal: within 3x of Rebuild)
//   AdoptOneByOne/N     the same for the first N notes with one capture (one transaction and
//                       its syncs) per note, the way before batches; "notes_per_s" compares
//
// TOVEL_BENCH_NOTES overrides the number of notes (for a quick look).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "features/derived/capture.hpp"
#include "features/derived/reconcile.hpp"
#include "features/files/context.hpp"
#include "features/files/listing.hpp"
#include "features/history/capture.hpp"
#include "generated_vault.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace {

using namespace tovel;
using namespace tovel::bench;

constexpr std::string_view kVaultId = "0123456789abcdef";

Vault& vault() {
  static Vault v;
  return v;
}

// Every note of the vault as a first reconcile reports it: indexed, with the hash of its bytes.
const ReconcileOutcome& first_summary() {
  static const ReconcileOutcome summary = [] {
    ReconcileOutcome s;
    auto listed = files::list_vault_notes(vault().root);
    if (!listed) std::abort();
    for (const auto& note : *listed) {
      auto bytes = read_file_if_present(vault().root / note.rel_path);
      if (!bytes || !*bytes) std::abort();
      s.reindexed.emplace_back(note.rel_path, fnv1a64(**bytes));
    }
    return s;
  }();
  return summary;
}

// A fresh history store and account store under a data root of their own.
struct History {
  std::filesystem::path data_root;
  FileWriteLock lock;
  std::shared_ptr<history::HistoryDb> db;
  files::NoteServices services;

  explicit History(int serial) {
    data_root = vault().dir / ("data" + std::to_string(serial));
    std::filesystem::create_directories(data_root);
    db = std::make_shared<history::HistoryDb>(data_root, std::make_shared<ExhaustionState>());
    // As the program wires it: no account store (local coordinates on the zero plane).
    history::fill_note_history_services(services, history::HistoryServices{db, nullptr, nullptr});
    history::fill_page_by_path_slot(services, db);
  }
  derived::CaptureContext context() { return derived::CaptureContext{&lock, &services, data_root}; }
};

int g_serial = 0;

void Rebuild(benchmark::State& state) {
  Vault& v = vault();
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    state.ResumeTiming();
    if (auto r = derived::rebuild(conn, v.root); !r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(v.notes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void adopt(benchmark::State& state, const ReconcileOutcome& summary, bool batched) {
  for (auto _ : state) {
    state.PauseTiming();
    History h(g_serial++);
    if (!batched) h.services.capture_observed_notes = nullptr;
    state.ResumeTiming();
    derived::capture_reconciled_pages(h.context(), kVaultId, vault().root, summary);
    state.PauseTiming();
    auto slot = h.db->vault_slot(kVaultId);
    auto conn = slot ? h.db->store_for_vault(**slot) : Result<sqlite::Connection>(std::unexpected(slot.error()));
    auto stmt = conn ? conn->prepare("SELECT count(*) FROM history_records") : Result<sqlite::Statement>(std::unexpected(conn.error()));
    const std::int64_t records = stmt && stmt->step() ? stmt->column_int(0) : -1;
    state.ResumeTiming();
    if (records != static_cast<std::int64_t>(summary.reindexed.size())) {
      state.SkipWithError(("not every note was adopted: " + std::to_string(records)).c_str());
      break;
    }
  }
  state.counters["notes_per_s"] = benchmark::Counter(
      static_cast<double>(summary.reindexed.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void AdoptEveryNote(benchmark::State& state) { adopt(state, first_summary(), true); }

void AdoptOneByOne(benchmark::State& state) {
  ReconcileOutcome part;
  const auto& all = first_summary().reindexed;
  part.reindexed.assign(all.begin(), all.begin() + std::min<std::ptrdiff_t>(state.range(0), static_cast<std::ptrdiff_t>(all.size())));
  adopt(state, part, false);
}

BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(AdoptEveryNote)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(AdoptOneByOne)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
