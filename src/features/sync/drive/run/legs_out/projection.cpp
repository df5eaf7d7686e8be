#include "features/sync/drive/run/legs_out/projection.hpp"

#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/history/capture.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/page_workers.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_out";

// One page's projection with the resident-pages lock held by the caller.
struct PageProjection {
  const RoundContext& context;
  const ProjectionInputs& inputs;
  const HistoryCapture& history;
  ResidentPages& pages;
  std::string_view path;
  PageId page;
  std::uint64_t expected_hash;

  SyncDb& db() const { return context.sync_db(); }
  std::string_view local() const { return context.local_id(); }
  PageRestore restore() const { return {context.synced_vault, context.device_actor, context.generation_key}; }

  // Whether the adoption holds: the file still holds the adopted bytes and they are the page's
  // projection. When it does not, the page's synced state goes and the user decides.
  Result<bool> confirm_adoption(const std::filesystem::path& file, std::uint64_t adopted) {
    auto state = load_resident_page(pages, db(), local(), page, restore());
    if (!state) return fail<bool>(std::move(state.error()));
    auto mapping = db().load_page_mapping(local(), page);
    if (!mapping) return fail<bool>(std::move(mapping.error()));
    if (!*mapping) return fail<bool>(adopted_page_lost_mapping(path));
    auto projected =
        sync_mappings::project_page_remembered((*state)->engine, (*mapping)->heritage, (*state)->projection_memo);
    if (!projected) return fail<bool>(engine_fault(projected.error()));
    auto bytes = read_file_if_present(file);
    if (!bytes) return fail<bool>(std::move(bytes.error()));
    const std::string current = bytes->value_or(std::string());

    if (content_hash(current) == adopted && current == projected->text) {
      const sync_mappings::PageMapping confirmed{std::move(projected->mapping.heritage),
                                                 std::move(projected->mapping.base), std::move((*mapping)->floors)};
      if (auto r = adopt_baseline(db(), local(), page, sync_mappings::encode_mapping_baseline(confirmed)); !r) {
        return fail<bool>(std::move(r.error()));
      }
      return true;
    }
    pages.erase(page);
    if (auto r = purge_page_state(db(), local(), page); !r) return fail<bool>(std::move(r.error()));
    if (auto r = context.state().record_page_decision(local(), std::string(path), page); !r) {
      return fail<bool>(std::move(r.error()));
    }
    return false;
  }

  // The optimistic write, and after a stale answer the file's new bytes taken in as a local edit
  // and one more try. A file that changes again waits for the next round.
  Result<void> write(const std::filesystem::path& file, PageState& state, const Bytes* baseline,
                     const sync_mappings::PageMapping* mapping) {
    FileWriteLock* lock = context.inputs.write_lock;
    ExhaustionState* exhaustion = context.inputs.exhaustion;
    if (lock == nullptr || exhaustion == nullptr) {
      return fail<void>(AppError::sync("this round cannot write note files"));
    }
    std::uint64_t expected = expected_hash;
    for (const bool second_attempt : {false, true}) {
      if (inputs.hooks.before_write) inputs.hooks.before_write(path, second_attempt);
      // The second try follows a local edit, which stored a new baseline.
      const ProjectionTarget target{local(),
                                    path,
                                    file,
                                    expected,
                                    false,
                                    second_attempt ? nullptr : baseline,
                                    second_attempt ? nullptr : mapping};
      auto outcome = project_page_to_file(state, *lock, db(), *exhaustion, history, target);
      if (!outcome) return fail<void>(std::move(outcome.error()));
      if (*outcome == ProjectionOutcome::Written) return context.state().record_written_path(local(), std::string(path));
      if (*outcome != ProjectionOutcome::Stale) return {};

      log::debug(kTarget, "projection stale; file changed mid-round", {{"path", path}, {"attempt", second_attempt}});
      auto bytes = read_file_if_present(file);
      if (!bytes) return fail<void>(std::move(bytes.error()));
      // A note removed mid-round is not an edit to empty text: the removal is taken up by the
      // next round's lifecycle pass, as the local ingest does with a missing file.
      if (!*bytes) return {};
      expected = content_hash(**bytes);
      auto text = require_utf8_page_text(**bytes, path);
      if (!text) return fail<void>(std::move(text.error()));
      if (auto r = commit_local_edit(db(), local(), state, context.generation_key, *text,
                                     sync_protocol::os_random_bytes());
          !r) {
        return fail<void>(std::move(r.error()));
      }
    }
    return {};
  }

  // The store's answers the page starts from: its adoption mark and, for a page not adopted, its
  // stored baseline, which the write decodes (an adopted one is asked again once its adoption is
  // settled, as settling it may store a new one). The chunk holds the resident pages from these
  // reads to the page's write, and the page's rows are written only under that hold.
  struct Start {
    Result<std::optional<std::uint64_t>> adopted;
    std::optional<Result<std::optional<Bytes>>> baseline;
  };
  Start read_start() {
    Start out{adopted_hash(db(), local(), page), std::nullopt};
    if (out.adopted && !*out.adopted) out.baseline.emplace(db().page_baseline(local(), page));
    return out;
  }

  // `mapping`, when given, is the start's baseline decoded ahead.
  Result<void> run(Start start, const sync_mappings::PageMapping* mapping = nullptr) {
    auto file = resolve_vault_path(context.inputs.vault_folder, path);
    if (!file) return fail<void>(std::move(file.error()));
    if (!start.adopted) return fail<void>(std::move(start.adopted.error()));
    if (*start.adopted) {
      auto holds = confirm_adoption(*file, **start.adopted);
      if (!holds) return fail<void>(std::move(holds.error()));
      if (!*holds) return {};
    }
    std::optional<Bytes> baseline;
    if (start.baseline) {
      if (!*start.baseline) return fail<void>(std::move(start.baseline->error()));
      if (!**start.baseline) return {};
      baseline = std::move(**start.baseline);
    } else {
      auto has_mapping = page_has_mapping(db(), local(), page);
      if (!has_mapping) return fail<void>(std::move(has_mapping.error()));
      if (!*has_mapping) return {};
    }
    auto state = load_resident_page(pages, db(), local(), page, restore());
    if (!state) return fail<void>(std::move(state.error()));
    if (auto r = write(*file, **state, baseline ? &*baseline : nullptr, mapping); !r) return r;
    return context.state().clear_page_decision(local(), path);
  }
};

// The hash the file must still have for the write: what the round's ingest read, else what the
// file holds now. None skips the page: a tombstone, or a file that cannot be read (recorded as the
// page's failure). A register that cannot be read fails the leg.
Result<std::optional<std::uint64_t>> expected_hash(const RoundContext& context, RoundState& state,
                                                   const ProjectionInputs& inputs, const std::string& path) {
  using Answer = std::optional<std::uint64_t>;
  if (inputs.candidates != nullptr) {
    if (auto it = inputs.candidates->find(path); it != inputs.candidates->end()) return Answer(it->second);
  }
  auto reg = page_register(context.sync_db(), context.local_id(), path);
  if (!reg) return fail<Answer>(std::move(reg.error()));
  if (*reg && (*reg)->deleted) return Answer();
  auto file = resolve_vault_path(context.inputs.vault_folder, path);
  auto bytes = file ? read_file_if_present(*file) : fail<std::optional<std::string>>(std::move(file.error()));
  if (!bytes) {
    log::warn(kTarget, "page read failed; continuing with the rest", {{"path", path}, {"error", bytes.error().message()}});
    state.page_failures.push_back(build_page_failure(path, bytes.error()));
    return Answer();
  }
  return Answer(content_hash(bytes->value_or(std::string())));
}

// Steps of one page that run before the resident pages are taken: none when the page is skipped.
Result<std::optional<std::pair<PageId, std::uint64_t>>> page_to_project(const RoundContext& context, RoundState& state,
                                                                        const ProjectionInputs& inputs,
                                                                        const std::string& path) {
  using Answer = std::optional<std::pair<PageId, std::uint64_t>>;
  auto page = page_id_for_path(context.sync_db(), context.local_id(), path);
  if (!page) {
    state.page_failures.push_back(build_page_failure(path, page.error()));
    return Answer();
  }
  if (!*page) return Answer();
  auto expected = expected_hash(context, state, inputs, path);
  if (!expected) return fail<Answer>(std::move(expected.error()));
  if (!*expected) return Answer();
  auto question = pending_identity(context.sync_db(), context.local_id(), path);
  if (!question) {
    if (auto r = handle_page_failure(state, "projection", "page projection", path, std::move(question.error())); !r) {
      return fail<Answer>(std::move(r.error()));
    }
    return Answer();
  }
  // The page waits for the user's ruling on whether it is still the same note.
  if (*question) return Answer();
  return Answer(std::pair{**page, **expected});
}

}  // namespace

AppError adopted_page_lost_mapping(std::string_view path) {
  return AppError::sync("adopted page " + std::string(path) + " lost its mapping");
}

HistoryCapture projection_history_capture(const RoundContext& context) {
  history::HistoryDb* db = context.inputs.history;
  if (db == nullptr) return {};
  history::AccountCoordinates* account = context.inputs.history_account;
  // The round's store outlives the capture; the registry view only borrows it.
  std::shared_ptr<SyncDb> sync(std::shared_ptr<SyncDb>(), context.inputs.sync_db);
  return [db, account, sync](std::string_view vault, std::string_view path, const std::vector<ActorId>& authors,
                             std::string_view bytes) {
    try {
      SyncDbPageRegistry registry(sync);
      history::capture_history(*db, account, &registry,
                               history::CaptureRequest{vault, path, history::parse_revision_source("projection"),
                                                       history::Provenance{}, authors, bytes});
    } catch (const std::exception& e) {
      log::warn(kTarget, "history capture after a file write failed", {{"vault_id", vault}, {"error", e.what()}});
    }
  };
}

// Up to this many pages share one hold of the resident pages and one read transaction for the
// reads before their writes (each transaction's start takes the file lock and checks the schema,
// which a round of many pages otherwise pays once per page). A chunk also closes once it has run
// this long, so that the boundary hook and the eviction are not held off for long.
constexpr std::size_t kPagesPerChunk = 64;
constexpr std::chrono::milliseconds kChunkSpan{200};

// One page of a chunk: what its reads found, the failures they recorded, and its projection.
struct ChunkPage {
  std::size_t index = 0;  // in the leg's paths
  const std::string* path = nullptr;
  Result<std::optional<std::pair<PageId, std::uint64_t>>> target = std::optional<std::pair<PageId, std::uint64_t>>();
  std::vector<PageFailure> read_failures;
  std::optional<PageProjection::Start> start;
  std::optional<sync_mappings::PageMapping> mapping;  // the start's baseline, decoded ahead
  std::optional<Result<void>> result;
};

// The baseline bytes a page's start holds, when it is to be projected from them.
const Bytes* start_baseline(const ChunkPage& page) {
  if (!page.start || !page.start->adopted || *page.start->adopted || !page.start->baseline) return nullptr;
  const Result<std::optional<Bytes>>& baseline = *page.start->baseline;
  return baseline && *baseline ? &**baseline : nullptr;
}

// The costly pure step of the first `read` pages' projections, worked out side by side before any
// of them is written: each stored baseline decoded, and the page's engine projected into its memo,
// where its turn finds it. Only pages resident and fresh already take part, so that nothing is
// loaded or restored out of turn; each job touches its own page's state alone, whose engine it only
// reads, while the caller holds the resident pages. A step that fails is left to the page's turn,
// which meets the same failure.
void project_ahead(std::span<ChunkPage> chunk, std::size_t read, ResidentPages& pages, LazyPageWorkers& workers) {
  std::vector<std::pair<ChunkPage*, std::shared_ptr<PageState>>> work;
  for (std::size_t i = 0; i < read; ++i) {
    ChunkPage& page = chunk[i];
    if (start_baseline(page) == nullptr || !page.target || !*page.target) continue;
    if (auto state = fresh_resident_state(pages, (*page.target)->first)) work.emplace_back(&page, std::move(state));
  }
  workers.run(work.size(), [&](std::size_t i) {
    auto& [page, state] = work[i];
    try {
      auto decoded = decode_page_mapping(state->page, *start_baseline(*page));
      if (!decoded) return;
      page->mapping = std::move(*decoded);
      (void)sync_mappings::project_page_in_memo(state->engine, page->mapping->heritage, state->projection_memo);
    } catch (...) {
      page->mapping.reset();
      state->projection_memo.reset();
    }
  });
}

// The chunk's mappings decoded ahead let go where they were made, side by side, rather than one by
// one on the round's thread.
void release_ahead(std::span<ChunkPage> chunk, LazyPageWorkers& workers) {
  if (workers.started()) workers.run(chunk.size(), [&](std::size_t i) { chunk[i].mapping.reset(); });
}

Result<LegFlow> project_pages(const RoundContext& context, RoundState& state, const ProjectionInputs& inputs) {
  auto paths = registered_paths(context.sync_db(), context.local_id());
  if (!paths) return fail<LegFlow>(std::move(paths.error()));
  auto flow = leg_boundary(context, inputs.pending_push_bytes);
  if (!flow || *flow == LegFlow::Stop) return flow;
  const HistoryCapture history = projection_history_capture(context);

  std::size_t next = 0;
  std::vector<ChunkPage> chunk;
  LazyPageWorkers workers;
  while (next < paths->size()) {
    release_ahead(chunk, workers);
    chunk.clear();
    for (; next < paths->size() && chunk.size() < kPagesPerChunk; ++next) {
      if (!state.held_back_paths.contains((*paths)[next])) chunk.push_back(ChunkPage{next, &(*paths)[next]});
    }
    if (chunk.empty()) break;
    std::optional<Result<LegFlow>> ended;
    std::size_t reached = 0;
    // Held across each page's write and its history capture: the resident pages, then the file
    // write lock, then the sync store. The store's read transaction ends before any write.
    auto locked = context.state().with_resident_pages([&](ResidentVaults& vaults) {
      ResidentPages& pages = vaults.try_emplace(context.local_id()).first->second;
      // A page's reads stop the chunk's when they fail the leg; should the transaction not open,
      // the reads run on their own as they would without it.
      std::size_t read = 0;
      auto read_all = [&]() -> Result<void> {
        for (; read < chunk.size(); ++read) {
          ChunkPage& page = chunk[read];
          const std::size_t recorded = state.page_failures.size();
          page.target = page_to_project(context, state, inputs, *page.path);
          page.read_failures.assign(std::make_move_iterator(state.page_failures.begin() + recorded),
                                    std::make_move_iterator(state.page_failures.end()));
          state.page_failures.resize(recorded);
          if (!page.target) {
            ++read;
            break;
          }
          if (!*page.target) continue;
          PageProjection projection{context, inputs, history, pages, *page.path, (*page.target)->first,
                                    (*page.target)->second};
          page.start.emplace(projection.read_start());
        }
        return {};
      };
      if (auto batched = context.sync_db().read_batch(context.local_id(), read_all); !batched && read == 0) {
        (void)read_all();
      }
      project_ahead(chunk, read, pages, workers);
      const auto opened = context.clock.elapsed();
      for (; reached < read; ++reached) {
        ChunkPage& page = chunk[reached];
        if (!page.start) continue;
        if (reached > 0) {
          if (auto time = check_round_time(context.clock); !time) {
            ended = fail<LegFlow>(std::move(time.error()));
            return;
          }
          if (context.clock.elapsed() - opened >= kChunkSpan) return;
        }
        PageProjection projection{context, inputs, history, pages, *page.path, (*page.target)->first,
                                  (*page.target)->second};
        page.result.emplace(projection.run(std::move(*page.start), page.mapping ? &*page.mapping : nullptr));
      }
    });
    if (!locked) {
      // Nothing of the chunk ran: its first page takes the failure and the rest wait for the next.
      next = chunk.front().index + 1;
      if (auto r = handle_page_failure(state, "projection", "page projection", *chunk.front().path,
                                       std::move(locked.error()));
          !r) {
        return fail<LegFlow>(std::move(r.error()));
      }
      auto after = leg_boundary(context, inputs.pending_push_bytes);
      if (!after || *after == LegFlow::Stop) return after;
      continue;
    }
    // In page order: each page's read failures, then its projection's failure.
    for (std::size_t i = 0; i < reached; ++i) {
      ChunkPage& page = chunk[i];
      for (PageFailure& failure : page.read_failures) state.page_failures.push_back(std::move(failure));
      if (!page.target) return fail<LegFlow>(std::move(page.target.error()));
      if (page.result && !*page.result) {
        if (auto r = handle_page_failure(state, "projection", "page projection", *page.path,
                                         std::move(page.result->error()));
            !r) {
          return fail<LegFlow>(std::move(r.error()));
        }
      }
    }
    if (ended) return std::move(*ended);
    // Pages the chunk did not reach are taken again by the next one.
    if (reached < chunk.size()) next = chunk[reached].index;
    auto after = leg_boundary(context, inputs.pending_push_bytes);
    if (!after || *after == LegFlow::Stop) return after;
  }
  release_ahead(chunk, workers);
  return LegFlow::GoOn;
}

}  // namespace tovel::sync
