// `sync_status` on a vault of 40,000 registered pages (half of them with frames the relay has not
// confirmed), 2,000 assets and 500 failures, beside its floor measured in the same run: the store
// reads the status makes, each run alone. The status may take at most 1.2 times the floor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../seed_pages.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/asset_status/asset_status.hpp"
#include "features/sync/config/relay_origin.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/sync/status/build_status.hpp"
#include "harness/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr int kPages = 40000;
// Has to divide kPages evenly: fill() gives every (40000 / 500) = 80th page a failure row, which
// yields exactly the 500 entries the benchmark checks for.
constexpr int kFailures = 500;
constexpr int kAssets = 2000;
// Largest accepted quotient of the two summed times. The error text in the benchmark spells the
// figure out separately, so the two have to change together.
constexpr double kCeiling = 1.2;

using bench::check;
const auto page_of = bench::numbered_page;

// An app instance with one opened vault whose sync tables are filled directly through SQL and row
// helpers; no page file is written for the registered paths. Construction order matters: fill()
// needs both `id` and `actor`, and `sources` is assembled last from the states set up before it.
struct Vault {
  Vault()
      : h(testing::HarnessOptions{"[sync]\nrelay_url = \"http://127.0.0.1:9\"\nemail = \"bench@example.com\"\n", {}, {}}) {
    // Stopped before the session and the key go in, so that no sync work changes the seeded rows
    // or competes with the timed calls.
    sync::stop_sync_thread(h.app());
    // The directory has to exist first, since fs::canonical throws on a path that does not.
    fs::create_directories(h.root() / "Notes");
    auto opened = h.invoke("open_vault", {{"path", fs::canonical(h.root() / "Notes").string()}});
    if (!opened.ok) throw std::runtime_error(opened.value.dump());
    id = opened.value["id"];
    auto& states = h.app().states();
    auto account = states.get<sync::AccountStore>();
    check(sync::install_session(*account, sync::NewSession{"bench@example.com", *sync::relay_origin("http://127.0.0.1:9"),
                                                           "token", std::nullopt}),
          "session");
    // Read back from the account once the session is installed, because the seeded frames have to
    // carry the same actor the status is later asked about. `.value()` throws if there is none.
    actor = account->device_actor_id().value();
    // One id serves both the stored vault id and the generation key, so the key belongs to the
    // vault being measured.
    sync::VaultId vault_id{};
    vault_id.fill(0x3c);
    auto& db = *states.get<sync::SyncDb>();
    check(sync::store_vault_id(db, id, vault_id), "vault id");
    check(db.set_sync_enabled(id, true), "enable");
    check(states.get<sync::UnlockedKeys>()->insert_generation_key(vault_id, sync::Key32{}), "keys");
    fill(db);
    sources = sync::VaultStatusSources{states.get<sync::SyncDb>(),     states.get<sync::UnlockedKeys>(),
                                       states.get<sync::SyncState>(),  account,
                                       states.get<sync::SessionKeys>(), states.get<AppState>(),
                                       states.get<ExhaustionState>(), states.get<history::HistoryDb>(),
                                       states.get<watch::WatchState>(), {}};
  }

  // Writes pages, frames, confirmations and failures in a single write call with four statements
  // prepared once, then adds the assets row by row after it. The first failing step returns its
  // error out of the lambda, and check() receives it.
  void fill(sync::SyncDb& db) {
    check(db.write(id, [&](sqlite::Connection& conn) -> Result<void> {
      auto registry = conn.prepare("INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)");
      auto frame = conn.prepare("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)");
      auto confirmed =
          conn.prepare("INSERT INTO sync_confirmed (page, actor, through, advisory) VALUES (?1, ?2, ?3, x'00')");
      auto failure = conn.prepare("INSERT INTO sync_failures (page, reason) VALUES (?1, ?2)");
      if (!registry || !frame || !confirmed || !failure) return std::unexpected(AppError::sync("prepare"));
      const std::string envelope(100, 'e');
      for (int i = 0; i < kPages; ++i) {
        const sync::PageId page = page_of(i);
        const std::string path = "notes/folder " + std::to_string(i % 100) + "/page " + std::to_string(i) + ".md";
        // The braced list performs all its binds, left to right, before the loop looks at the
        // first result; the loop then returns the earliest error.
        for (auto r : {registry->bind(1, std::string_view(path)), registry->bind_blob(2, std::span<const std::uint8_t>(page))}) {
          if (!r) return r;
        }
        if (auto r = registry->run(); !r) return r;
        // A statement that has run must be reset before it can take the next row's values.
        if (auto r = registry->reset(); !r) return r;
        // Two frames per page make 80,000 rows. With the 20,000 even pages confirmed through seq
        // 2, the 20,000 odd pages keep both frames open, 40,000 in all.
        for (int seq = 1; seq <= 2; ++seq) {
          for (auto r : {frame->bind_blob(1, std::span<const std::uint8_t>(page)), frame->bind_u64(2, actor),
                         frame->bind(3, std::int64_t{seq}), frame->bind_blob(4, std::string_view(envelope))}) {
            if (!r) return r;
          }
          if (auto r = frame->run(); !r) return r;
          if (auto r = frame->reset(); !r) return r;
        }
        // Every other page is confirmed through both of its frames.
        if (i % 2 == 0) {
          for (auto r : {confirmed->bind_blob(1, std::span<const std::uint8_t>(page)), confirmed->bind_u64(2, actor),
                         confirmed->bind(3, std::int64_t{2})}) {
            if (!r) return r;
          }
          if (auto r = confirmed->run(); !r) return r;
          if (auto r = confirmed->reset(); !r) return r;
        }
        // True for i = 0, 80, 160 and so on. These indexes are all even, so failures fall on pages
        // whose frames are confirmed.
        if (i % (kPages / kFailures) == 0) {
          // The reasons rotate with the failure's ordinal: page 0 gets "gap", page 80 "quota",
          // page 320 "mismatch", and page 400 "gap" again, 100 rows for each reason.
          const char* reasons[] = {"gap", "quota", "other", "compaction_refused", "mismatch"};
          for (auto r : {failure->bind_blob(1, std::span<const std::uint8_t>(page)),
                         failure->bind(2, std::string_view(reasons[(i / (kPages / kFailures)) % 5]))}) {
            if (!r) return r;
          }
          if (auto r = failure->run(); !r) return r;
          if (auto r = failure->reset(); !r) return r;
        }
      }
      return {};
    }), "fill");
    for (int i = 0; i < kAssets; ++i) {
      sync::AssetRow row;
      row.asset = page_of(i);
      row.path = "assets/pic " + std::to_string(i) + ".png";
      row.register_half = sync::RegisterHalf{.revision = {1, 99}, .reg_path = row.path, .reg_hash = {},
                                             .reg_size = 10, .tombstone = false, .blob = std::nullopt,
                                             .kept = std::nullopt};
      // Gives 200 of the 2,000 assets a cause (i = 0, 10, 20, ...), the kAssets / 10 that the
      // benchmark expects under "local_only_assets".
      if (i % 10 == 0) row.cause = sync::AssetCause::TooLarge;
      check(sync::put_asset_row(db, id, row), "asset");
    }
  }

  // The store reads the status makes, without anything around them.
  void store_reads() {
    auto& db = *sources.sync_db;
    // The && chain stops at the first failed read, which would make the floor too short; the throw
    // below keeps such a partial run from being counted. A read added to or dropped from the
    // status has to be mirrored here, or the ratio compares different work.
    bool ok = db.stored_vault_id(id).has_value() && sync::sync_enabled(db, id).has_value() &&
              sync::unconfirmed_frame_count(db, id, actor).has_value() &&
              sync::unruled_identity_questions(db, id).has_value() && sync::failures_with_reasons(db, id).has_value() &&
              sync::registry_with_pending_flags(db, id, actor).has_value() &&
              sync::read_asset_status_inputs(db, *sources.state, id, actor).has_value() &&
              sync::advisory_watch(db, id).has_value();
    if (!ok) throw std::runtime_error("a store read failed");
  }
  // Building the status and turning it into JSON both fall inside the timed call, so the ceiling
  // covers the conversion as well.
  Json status() {
    auto built = sync::build_sync_status(sources, id);
    if (!built) throw std::runtime_error(built.error().message());
    return sync::vault_sync_status_json(*built);
  }

  // Declared first, so it is constructed before the other members and destroyed after `sources`,
  // which refers to the app's states.
  testing::Harness h;
  std::string id;
  std::uint64_t actor = 0;
  sync::VaultStatusSources sources;
};

Vault& vault() {
  // Built on the first call and kept until the program exits, so a repeated entry into the
  // benchmark does not seed again. If the constructor throws, the next call tries again.
  static Vault v;
  return v;
}

// Wall time from a monotonic clock, so adjustments of the system time cannot distort it. An
// exception from `body` passes through and no figure is returned.
double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both figures in one run, interleaved so that the machine's load weighs on each alike.
void BM_SyncStatusAgainstItsStoreReads(benchmark::State& state) {
  Vault& v = vault();
  // This untimed call lets the seeding finish and the status run once before measurement, and
  // supplies the values checked below.
  const Json first = v.status();
  // Guards against timing a status that missed the seeded data. "pending" has only a lower bound
  // of 20,000, while the failure and asset counts must match exactly.
  if (first["pending"].get<std::uint32_t>() < kPages / 2 || first["needs_attention"].size() != kFailures ||
      first["local_only_assets"] != kAssets / 10) {
    state.SkipWithError(("unexpected status: " + first.dump().substr(0, 300)).c_str());
    return;
  }
  double status_total = 0;
  double reads_total = 0;
  for (auto _ : state) {
    // The benchmark's own reported time spans both calls of an iteration; the separate figures
    // exist only in these two sums and the counters made from them.
    reads_total += seconds_of([&] { v.store_reads(); });
    status_total += seconds_of([&] { benchmark::DoNotOptimize(v.status()); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["status_ms"] = status_total / n * 1e3;
  state.counters["store_reads_ms"] = reads_total / n * 1e3;
  state.counters["ratio"] = status_total / reads_total;
  state.counters["ceiling"] = kCeiling;
  // Judges the sums, not single iterations, so one slow pair is diluted by the others. Reads of
  // 200 ms allow a status total of up to 240 ms; 250 ms, a ratio of 1.25, marks the run as failed.
  if (status_total > kCeiling * reads_total) state.SkipWithError("sync_status took more than 1.2x its store reads");
}
// The fixed count of 20 replaces the library's own choice of iterations, so the ratio rests on 20
// pairs in every run.
BENCHMARK(BM_SyncStatusAgainstItsStoreReads)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
