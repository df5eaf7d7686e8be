#include "features/sync/drive/batch_round/onboard/drains.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/push.hpp"
#include "features/sync/drive/batch_round/repair/repair.hpp"
#include "features/sync/drive/pages/page_workers.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/page_cache.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::batch_round::onboard";

enum class Drain : std::uint8_t { Repair, Onboarding };

std::string_view cursor_label(Drain drain) {
  return drain == Drain::Repair ? kRepairCursorLabel : kOnboardingCursorLabel;
}

// One ask group's answers: every result, in order, and the pages listed as truncated.
struct Exchange {
  std::vector<PageId> asked;  // ascending, as the drain's set orders them
  std::vector<batch::PageResult> results;
  std::set<PageId> truncated;
  std::map<PageId, std::size_t> first_result;  // the result a page is settled by
};

// Steps 2 to 5 for a group of pages: their asks built, sent in as few targeted exchanges as the
// batching caps allow, and every answer checked to name an asked page.
Result<Exchange> ask_pages(DrainScope& scope, Drain drain, std::span<const PageId> pages) {
  Exchange out;
  std::vector<PageLeg> asks;
  for (const PageId& page : pages) {
    if (page == PageId{}) continue;
    if (drain == Drain::Repair) {
      auto leg = build_repair_leg(scope, page);
      if (!leg) return fail<Exchange>(std::move(leg.error()));
      if (!*leg) continue;
      asks.push_back(std::move(**leg));
    } else {
      PageLeg leg;
      leg.page = page;
      leg.have = VersionVector{};
      leg.want_snapshot = true;
      asks.push_back(std::move(leg));
    }
    out.asked.push_back(page);
  }
  if (asks.empty()) return out;
  auto answers = send_targeted_batches(scope.relay, scope.db, scope.local_id, scope.vault, std::move(asks));
  if (!answers) return fail<Exchange>(std::move(answers.error()));
  out.results = std::move(answers->results);
  out.truncated = std::move(answers->truncated);
  const std::set<PageId> asked(out.asked.begin(), out.asked.end());
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    const PageId& page = out.results[i].page;
    if (!asked.contains(page)) {
      return fail<Exchange>(AppError::sync("relay answered page " + page_id_debug(page) +
                                           ", which this lane never asked about"));
    }
    if (!out.truncated.contains(page)) out.first_result.try_emplace(page, i);
  }
  return out;
}

// The snapshots a window of pages' answers reference, downloaded in chunks of at most one
// blob-read batch. A page whose reference kept changing meanwhile is failed alone and the rest of
// its chunk asked again without it; every other misfit ends the leg.
Result<void> download_snapshots(BlobSource& source, std::vector<BlobWork> work, std::map<PageId, FetchedBlob>& blobs,
                                std::map<PageId, AppError>& failed) {
  for (std::size_t at = 0; at < work.size();) {
    const std::size_t take = std::min(kBlobReadBatch, work.size() - at);
    std::vector<BlobWork> chunk(work.begin() + static_cast<std::ptrdiff_t>(at),
                                work.begin() + static_cast<std::ptrdiff_t>(at + take));
    at += take;
    while (!chunk.empty()) {
      auto fetched = fetch_page_blobs(source, chunk);
      if (fetched) {
        for (FetchedBlob& blob : *fetched) blobs.insert_or_assign(blob.page, std::move(blob));
        break;
      }
      // The churn sentence is the one per-page outcome of a fetch; it names the page.
      const auto churned = std::ranges::find_if(chunk, [&](const BlobWork& w) {
        return fetched.error().message() == download_churn_error(w.page).message();
      });
      if (churned == chunk.end()) return fail<void>(std::move(fetched.error()));
      failed.insert_or_assign(churned->page, std::move(fetched.error()));
      chunk.erase(churned);
    }
  }
  return {};
}

// Pages of one stored window: at most one blob-read batch of snapshots and about this many of their
// bytes, so that what a window holds in memory stays bounded whatever the notes weigh.
constexpr std::uint64_t kWindowSnapshotBytes = 16u << 20;

// The end of the window of `asked` that starts at `from`: at least one page.
std::size_t window_end(const Exchange& exchange, std::size_t from) {
  std::size_t refs = 0;
  std::uint64_t bytes = 0;
  std::size_t at = from;
  for (; at < exchange.asked.size(); ++at) {
    const auto found = exchange.first_result.find(exchange.asked[at]);
    if (found == exchange.first_result.end()) continue;
    const auto ref = snapshot_ref_of_result(exchange.results[found->second]);
    if (!ref) continue;
    if (at > from && (refs == kBlobReadBatch || bytes + ref->ref.total_length > kWindowSnapshotBytes)) break;
    ++refs;
    bytes += ref->ref.total_length;
  }
  return at;
}

struct PageDrained {
  PageFailures failures;
};

// What the helpers worked out for a page ahead of its turn: its snapshot's seed, and its served
// frames opened.
struct PageAhead {
  std::optional<SnapshotSeed> seed;
  std::vector<std::optional<FrameAhead>> frames;
};

// Steps 7 and 8 for one asked page: its answer taken in (snapshot seeded, frames stored), then the
// pending and descent drains that carry it to its end.
Result<PageDrained> settle_page(DrainScope& scope, Drain drain, const Exchange& exchange, const PageId& page,
                                std::map<PageId, FetchedBlob>& snapshots, std::map<PageId, AppError>& churned,
                                PageAhead& ahead) {
  PageDrained out;
  PendingLegs legs;
  legs.entries.try_emplace(page);
  bool done = false;
  auto settle = [&](AppError error) {
    done = true;
    legs.failures.emplace_back(page, std::move(error));
  };
  if (const auto found = exchange.first_result.find(page); found != exchange.first_result.end()) {
    const batch::PageResult& result = exchange.results[found->second];
    if (auto r = check_compaction_republish(scope.db, scope.local_id, page, result.server_vv, result.prune_floor);
        !r) {
      return fail<PageDrained>(std::move(r.error()));
    }
    std::optional<FetchedBlob> held;
    if (auto failed = churned.find(page); failed != churned.end()) {
      settle(std::move(failed->second));
    } else if (auto snapshot = snapshots.find(page); snapshot != snapshots.end()) {
      held.emplace(std::move(snapshot->second));
      snapshots.erase(snapshot);
      auto seeded = seed_page_from_served_snapshot(scope, page, held, ahead.seed);
      if (!seeded) return fail<PageDrained>(std::move(seeded.error()));
      if (*seeded) settle(std::move(**seeded));
    }
    held.reset();
    if (!done) {
      auto taken = ingest_drained_result(scope, legs.entries[page], result, cursor_label(drain), ahead.frames);
      if (!taken) return fail<PageDrained>(std::move(taken.error()));
      switch (taken->kind) {
        case DrainIngest::Kind::CaughtUp:
          done = true;
          legs.summaries.insert_or_assign(page, result.summary);
          break;
        case DrainIngest::Kind::Again: legs.pending.push_back(page); break;
        case DrainIngest::Kind::Failed: settle(std::move(*taken->error)); break;
      }
    }
  }
  // A truncated page is still the relay's to serve.
  if (!done && exchange.truncated.contains(page) && legs.pending.empty()) legs.pending.push_back(page);

  auto pending = drain_pending_legs(scope, std::move(legs), cursor_label(drain));
  if (!pending) return fail<PageDrained>(std::move(pending.error()));
  out.failures = std::move(pending->failures);
  auto descent = drain_descent_legs(scope, pending->summaries);
  if (!descent) return fail<PageDrained>(std::move(descent.error()));
  for (auto& failure : *descent) out.failures.push_back(std::move(failure));
  return out;
}

// Step 9 for one asked page: its failure event and row when it failed, the row cleared otherwise.
Result<void> record_outcome(DrainScope& scope, Drain drain, const PageId& page, const PageDrained& drained) {
  const auto failure = std::ranges::find_if(drained.failures, [&](const auto& f) { return f.first == page; });
  if (failure == drained.failures.end()) return clear_failure(scope.db, scope.local_id, page);
  const std::string id = page_id_debug(page);
  const std::string text = failure->second.message();
  if (drain == Drain::Repair) {
    log::warn(kTarget, "targeted repair failed; the page enters the durable failures set",
              {{"page", id}, {"error", text}});
  } else {
    auto path = path_for_page(scope.db, scope.local_id, page);
    if (!path) return fail<void>(std::move(path.error()));
    const std::string name = path->value_or("<no registered path>");
    log::warn(kTarget, "onboarding failed; the page enters the durable failures set",
              {{"page", id}, {"name", name}, {"error", text}});
  }
  return note_failure(scope.db, scope.local_id, page);
}

// How far a group got: the pages whose outcome is in the store, and what ended it early.
struct GroupOutcome {
  std::size_t stored = 0;
  Result<void> ended;
};

// Enough page cache for a whole window's rows (about 40 KiB a page once its baseline, frames and
// indexes are in), so that the transaction never spills dirty pages to the file before its
// commit: a spill syncs the journal first, which costs as much as a commit.
constexpr std::int64_t kWindowCacheKiB = 64 * 1024;

// The connection's page cache raised for a window's transaction and put back afterwards; the
// setting lives in the connection alone, so nothing stored changes with it.
class WindowCache {
 public:
  WindowCache(SyncDb& db, std::string_view local_id) : db_(db), local_id_(local_id) {
    auto previous = db_.read(local_id_, [](sqlite::Connection& conn) { return sqlite::page_cache_size(conn); });
    // A cache that could not be read or is large already is left as it is: only slower.
    if (!previous || (*previous < 0 && -*previous >= kWindowCacheKiB)) return;
    if (set(-kWindowCacheKiB)) previous_ = *previous;
  }
  WindowCache(const WindowCache&) = delete;
  WindowCache& operator=(const WindowCache&) = delete;
  ~WindowCache() {
    if (previous_) (void)set(*previous_);
  }

 private:
  bool set(std::int64_t size) {
    return db_
        .read(local_id_, [&](sqlite::Connection& conn) { return sqlite::set_page_cache_size(conn, size); })
        .has_value();
  }

  SyncDb& db_;
  std::string local_id_;
  std::optional<std::int64_t> previous_;
};

// Seeds are worked out ahead at most `kSeedAheadPages` pages or about this many snapshot bytes a
// run, and one run ahead of the pages' turns, so that the engines waiting for their turn stay few
// whatever the notes weigh.
constexpr std::uint64_t kSeedAheadBytes = 2u << 20;

// The snapshot `settle_page` seeds the page from: none for a page without an answer or one whose
// download failed.
const FetchedBlob* served_snapshot(const Exchange& exchange, const PageId& page,
                                   const std::map<PageId, FetchedBlob>& snapshots,
                                   const std::map<PageId, AppError>& churned) {
  if (!exchange.first_result.contains(page) || churned.contains(page)) return nullptr;
  const auto found = snapshots.find(page);
  return found == snapshots.end() ? nullptr : &found->second;
}

// A run of the window's seeds worked out ahead: its pages, by index in the window, with their
// snapshots, where it ends (the next run's start), and the job the workers do over them.
struct SeedRun {
  std::vector<std::pair<std::size_t, const FetchedBlob*>> work;
  std::size_t end = 0;
  std::function<void(std::size_t)> job;
};

// The run of seeds of the window's pages from `from` on, up to the caps, each worked out into its
// `ahead` slot with its served frames opened; it ends past `from`. Its job only reads the
// snapshots, the answers and the scope's restore ids and key, and writes each page's slot alone: no
// store, lock or resident page, nor any page before the run.
std::unique_ptr<SeedRun> plan_seed_run(const DrainScope& scope, const Exchange& exchange,
                                       std::span<const PageId> window, std::size_t from,
                                       const std::map<PageId, FetchedBlob>& snapshots,
                                       const std::map<PageId, AppError>& churned, std::vector<PageAhead>& ahead) {
  auto run = std::make_unique<SeedRun>();
  std::uint64_t bytes = 0;
  std::size_t at = from;
  for (; at < window.size(); ++at) {
    const FetchedBlob* snapshot = served_snapshot(exchange, window[at], snapshots, churned);
    if (snapshot == nullptr) continue;
    const std::uint64_t size = snapshot->blob.bytes.size();
    if (!run->work.empty() && (run->work.size() == kSeedAheadPages || bytes + size > kSeedAheadBytes)) break;
    run->work.emplace_back(at, snapshot);
    bytes += size;
  }
  run->end = at;
  run->job = [&scope, &exchange, window, &ahead, &work = run->work](std::size_t i) {
    const auto& [index, snapshot] = work[i];
    try {
      ahead[index].seed =
          seed_snapshot_ahead(scope.restore.vault, window[index], scope.restore.actor, scope.restore.key, snapshot->blob);
    } catch (...) {
      // Left to the page's own turn, which meets the same fault where it always did.
      ahead[index].seed.reset();
    }
    // A snapshot's page has an answer (`served_snapshot`), whose frames go into the engine it seeds.
    if (const auto found = exchange.first_result.find(window[index]); found != exchange.first_result.end()) {
      const batch::PageResult& result = exchange.results[found->second];
      ahead[index].frames = open_frames_ahead(scope.restore.key, scope.restore.vault, result.page, result.download);
    }
  };
  return run;
}

// The window's seeds, one run in hand ahead of the pages' turns: while the round's thread settles
// the pages of one run, the helpers work out the next. A run still out when the window ends is
// finished before what it writes goes.
class SeedPipe {
 public:
  explicit SeedPipe(LazyPageWorkers& workers) : workers_(workers) {}
  SeedPipe(const SeedPipe&) = delete;
  SeedPipe& operator=(const SeedPipe&) = delete;
  ~SeedPipe() { workers_.finish(); }

  void begin(std::unique_ptr<SeedRun> run) {
    run_ = std::move(run);
    workers_.begin(run_->work.size(), run_->job);
  }
  // Waits for the run out, helping with what is left of it; where it ends.
  std::size_t finish() {
    workers_.finish();
    const std::size_t end = run_->end;
    run_.reset();
    return end;
  }

 private:
  LazyPageWorkers& workers_;
  std::unique_ptr<SeedRun> run_;
};

// The pages a window's trims let go, destroyed side by side on the helpers before each run of seeds
// and at the window's end rather than one at a time inside the trims, on the round's thread, where
// tearing down their engines took a large share of each page's turn. Held for the window's length;
// without helpers the trims destroy pages as they go.
class LetGo {
 public:
  LetGo(DrainScope& scope, LazyPageWorkers* workers) : scope_(scope), workers_(workers), before_(scope.let_go) {
    if (workers_ != nullptr) scope_.let_go = &pages_;
  }
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() {
    release();
    scope_.let_go = before_;
  }

  void release() {
    if (pages_.empty()) return;
    workers_->run(pages_.size(), [&](std::size_t i) { pages_[i].state.reset(); });
    pages_.clear();
  }

 private:
  DrainScope& scope_;
  LazyPageWorkers* workers_;
  std::vector<ResidentPage>* before_;
  std::vector<ResidentPage> pages_;
};

// A window of asked pages taken in within one store transaction, each page settled and recorded
// in turn, the round's time checked after each. A page that fails for its own reason is recorded
// and the next one goes on; anything that ends the leg keeps what the pages before it stored, as it
// would with a commit each. The window is stored whole or not at all: a commit that fails stores
// none of it, and the pages' resident states, ahead of the store, are restored before next use.
// Given workers, the snapshots' seeds are worked out a run of pages at a time, each run while the
// pages of the one before take their turns.
void store_window(DrainScope& scope, Drain drain, const Exchange& exchange, std::span<const PageId> window,
                  std::map<PageId, FetchedBlob>& snapshots, std::map<PageId, AppError>& churned,
                  const RoundClock& clock, LazyPageWorkers* workers, GroupOutcome& outcome) {
  std::size_t settled = 0;
  std::vector<PageAhead> ahead(window.size());
  std::size_t ready_to = 0;  // where the seeds worked out end
  const WindowCache cache(scope.db, scope.local_id);
  LetGo let_go(scope, workers);
  std::optional<SeedPipe> seeds;
  const auto plan = [&](std::size_t from) {
    return plan_seed_run(scope, exchange, window, from, snapshots, churned, ahead);
  };
  if (workers != nullptr) seeds.emplace(*workers).begin(plan(0));
  auto committed = scope.db.batch(scope.local_id, [&]() -> Result<void> {
    for (std::size_t i = 0; i < window.size(); ++i) {
      const PageId& page = window[i];
      if (seeds && i == ready_to) {
        ready_to = seeds->finish();
        let_go.release();
        if (ready_to < window.size()) seeds->begin(plan(ready_to));
      }
      auto drained = settle_page(scope, drain, exchange, page, snapshots, churned, ahead[i]);
      if (!drained) {
        outcome.ended = fail<void>(std::move(drained.error()));
        return {};
      }
      if (auto r = record_outcome(scope, drain, page, *drained); !r) {
        outcome.ended = std::move(r);
        return {};
      }
      ++settled;
      if (auto r = check_round_time(clock); !r) {
        outcome.ended = std::move(r);
        return {};
      }
    }
    return {};
  });
  // A store fault may have taken the transaction down with it: after anything but a clean window the
  // pages' resident states are read again from what the store holds.
  if (!committed || !outcome.ended) {
    for (const PageId& page : window) {
      const auto held = scope.pages.find(page);
      if (held == scope.pages.end()) continue;
      if (std::shared_ptr<PageState> state = resident_state(held->second)) state->stale = true;
    }
  }
  if (!committed) {
    if (outcome.ended) outcome.ended = std::move(committed);
    return;
  }
  outcome.stored += settled;
}

// One group of pages with both locks held: asked together, then stored window by window, each
// window's snapshots downloaded before its transaction opens.
GroupOutcome drain_group(DrainScope& scope, Drain drain, std::span<const PageId> pages,
                         const DrainOverrides& overrides, const RoundClock& clock, LazyPageWorkers* workers) {
  GroupOutcome outcome;
  // Zero ids are never asked; they count as drained.
  auto exchange = ask_pages(scope, drain, pages);
  if (!exchange) {
    outcome.ended = fail<void>(std::move(exchange.error()));
    return outcome;
  }
  outcome.stored = pages.size() - exchange->asked.size();
  std::unique_ptr<BlobSource> blobs;
  if (drain == Drain::Onboarding) {
    blobs = overrides.blob_source ? overrides.blob_source(scope.relay, scope.vault)
                                  : std::make_unique<RelayBlobSource>(scope.relay, scope.vault);
  }
  for (std::size_t at = 0; at < exchange->asked.size() && outcome.ended;) {
    const std::size_t end = drain == Drain::Onboarding ? window_end(*exchange, at) : exchange->asked.size();
    const std::span<const PageId> window = std::span<const PageId>(exchange->asked).subspan(at, end - at);
    at = end;
    std::map<PageId, FetchedBlob> snapshots;
    std::map<PageId, AppError> churned;
    if (blobs) {
      std::vector<BlobWork> work;
      for (const PageId& page : window) {
        const auto found = exchange->first_result.find(page);
        if (found == exchange->first_result.end()) continue;
        if (auto ref = snapshot_ref_of_result(exchange->results[found->second])) {
          work.push_back(BlobWork{ref->page, ref->ref});
        }
      }
      if (auto r = download_snapshots(*blobs, std::move(work), snapshots, churned); !r) {
        outcome.ended = std::move(r);
        return outcome;
      }
    }
    store_window(scope, drain, *exchange, window, snapshots, churned, clock, blobs ? workers : nullptr, outcome);
  }
  return outcome;
}

Result<LegFlow> run_drain(const RoundContext& context, RoundState& round, Drain drain, std::uint64_t extra_bytes,
                          RoundProgress& progress, const DrainOverrides& overrides) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  const std::set<PageId>& set = drain == Drain::Repair ? round.repair_pages : round.onboarding_pages;
  const std::vector<PageId> pages(set.begin(), set.end());
  // Only onboarding is served snapshots; its helpers stay for the whole drain.
  std::optional<LazyPageWorkers> workers;
  if (drain == Drain::Onboarding && overrides.seed_ahead) workers.emplace();
  for (std::size_t at = 0; at < pages.size(); at += kDrainGroupPages) {
    const auto group = std::span<const PageId>(pages).subspan(at, std::min(kDrainGroupPages, pages.size() - at));
    auto budget = sum_other_vaults_residency(state, local, extra_bytes);
    if (!budget) return fail<LegFlow>(std::move(budget.error()));
    GroupOutcome outcome;
    auto locked = state.with_resident_pages([&](ResidentVaults& vaults) {
      ResidentPages& resident = vaults[local];
      auto guard = lock_relay_client(*context.inputs.relay);
      if (!guard) {
        outcome.ended = fail<void>(std::move(guard.error()));
        return;
      }
      RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                      context.clock, context.root_id);
      DrainScope scope{relay.session, context.sync_db(), local, context.synced_vault,
                       PageRestore{context.synced_vault, context.device_actor, context.generation_key.view()},
                       resident, *budget, overrides.hooks};
      outcome = drain_group(scope, drain, group, overrides, context.clock, workers ? &*workers : nullptr);
    });
    if (!locked) return fail<LegFlow>(std::move(locked.error()));

    for (std::size_t i = 0; i < outcome.stored; ++i) {
      state.advance_round_progress(local, progress, context.inputs.hooks.progress);
    }
    if (!outcome.ended) return fail<LegFlow>(std::move(outcome.ended.error()));
    if (auto r = check_round_budget(state, context.sync_db(), context.clock, context.inputs.hooks.boundary, extra_bytes);
        !r) {
      return fail<LegFlow>(std::move(r.error()));
    }
    auto changed = vault_changed_mid_round(context.sync_db(), state, local, context.synced_vault);
    if (!changed) return fail<LegFlow>(std::move(changed.error()));
    if (*changed) {
      (void)state.clear_vault_progress(local);
      return LegFlow::Stop;
    }
  }
  return LegFlow::GoOn;
}

}  // namespace

Result<std::optional<AppError>> seed_page_from_served_snapshot(DrainScope& scope, const PageId& page,
                                                               const std::optional<FetchedBlob>& snapshot) {
  std::optional<SnapshotSeed> none;
  return seed_page_from_served_snapshot(scope, page, snapshot, none);
}

Result<std::optional<AppError>> seed_page_from_served_snapshot(DrainScope& scope, const PageId& page,
                                                               const std::optional<FetchedBlob>& snapshot,
                                                               std::optional<SnapshotSeed>& ahead) {
  using Out = std::optional<AppError>;
  if (!snapshot) {
    ahead.reset();
    return Out{};
  }
  auto page_failure = [](AppError error) -> Result<Out> {
    if (is_round_scoped_failure(error)) return fail<Out>(std::move(error));
    return Out(std::move(error));
  };
  auto state = load_resident_page(scope.pages, scope.db, scope.local_id, page, scope.restore);
  if (!state) {
    ahead.reset();
    return page_failure(std::move(state.error()));
  }
  auto seeded =
      seed_page_baseline_from_snapshot(scope.db, scope.local_id, **state, scope.restore.key, snapshot->blob, ahead);
  if (auto r = trim_resident_pages(scope.budget, scope.db, scope.local_id, scope.pages, {page}, scope.let_go); !r) {
    return fail<Out>(std::move(r.error()));
  }
  if (!seeded) return page_failure(std::move(seeded.error()));
  return Out{};
}

Result<LegFlow> drain_onboarding_and_repair(const RoundContext& context, RoundState& round,
                                            const DrainOverrides& overrides, std::uint64_t extra_bytes) {
  SyncState& state = context.state();
  const std::string& local = context.local_id();
  auto paths = registered_paths(context.sync_db(), local);
  if (!paths) return fail<LegFlow>(std::move(paths.error()));
  std::set<PageId> waiting = round.repair_pages;
  waiting.insert(round.onboarding_pages.begin(), round.onboarding_pages.end());
  waiting.insert(round.owed_snapshots.begin(), round.owed_snapshots.end());
  const auto clamp32 = [](std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
  };
  RoundProgress& progress = round.progress;
  progress = RoundProgress{};
  progress.total = clamp32(paths->size());
  progress.synced = waiting.size() > progress.total ? 0 : progress.total - clamp32(waiting.size());
  state.report_round_progress(local, progress, context.inputs.hooks.progress);

  for (const Drain drain : {Drain::Repair, Drain::Onboarding}) {
    auto flow = run_drain(context, round, drain, extra_bytes, progress, overrides);
    if (!flow || *flow == LegFlow::Stop) return flow;
  }
  if (round.swept) {
    if (auto r = record_vault_after_drains(state, local); !r) return fail<LegFlow>(std::move(r.error()));
  }
  return LegFlow::GoOn;
}

void place_drain_leg(RoundLegs& legs, DrainOverrides overrides) {
  legs[static_cast<std::size_t>(LegSlot::Drains)] = [overrides = std::move(overrides)](
                                                        const RoundContext& context, RoundState& round,
                                                        PassData& pass) -> Result<LegFlow> {
    const auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
    const std::uint64_t extra = registry != nullptr ? estimate_page_push_bytes(*registry) : 0;
    return drain_onboarding_and_repair(context, round, overrides, extra);
  };
}

}  // namespace tovel::sync
